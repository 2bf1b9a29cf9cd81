#pragma once
// The runtime file kb.json: the HTTP port and the access token of the API.
#include <cstdint>
#include <string>

#include "internal/error.hpp"

namespace velmora::kb::config {

struct Runtime {
  std::uint16_t port = 0;
  std::string auth;
  bool complete() const { return port != 0 && !auth.empty(); }
};

inline constexpr int kPortFirst = 18080;
inline constexpr int kPortLast = 18180;

// The port and token for this run: the stored pair when complete and its port
// is free, else the first free port of the range and a new token, written back.
Result<Runtime> Load();
// Same, for an explicit file path (tests).
Result<Runtime> LoadFrom(const std::string& path);

// True when a listener can be opened on 127.0.0.1:port.
bool portUsable(int port);

// Compact JSON with keys in file order: {"port":N,"auth":"..."}
std::string encode(const Runtime& r);
// Decodes kb.json; unknown keys are ignored.
Result<Runtime> decode(const std::string& text);

}  // namespace velmora::kb::config
