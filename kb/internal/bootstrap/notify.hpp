#pragma once
// The one report line on standard output: a ready record or a failure record.
#include <cstdint>
#include <string>

namespace velmora::kb::bootstrap {

struct Success {
  int pid = 0;
  std::string auth;
  std::uint16_t port = 0;
  std::string home;
  std::string version;
};

namespace Notify {
// Writes one line of compact JSON and a line feed to standard output.
void emit(const std::string& compact_json);
void Ready(const Success& s);
// Writes {code, true, msg}, wipes guarded memory and exits with status -1.
[[noreturn]] void Failed(std::int8_t code, const std::string& msg);
}  // namespace Notify

}  // namespace velmora::kb::bootstrap
