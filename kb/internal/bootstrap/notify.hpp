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

class Notify {
 public:
  static void Ready(const Success& s);
  // Writes {code, true, msg}, wipes guarded memory and exits with status -1.
  [[noreturn]] static void Failed(std::int8_t code, const std::string& msg);

 private:
  static void emit(const std::string& compact_json);
};

}  // namespace velmora::kb::bootstrap
