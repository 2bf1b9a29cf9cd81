#pragma once
// The process-wide logger: each line goes to standard error and, when a file
// is attached, to that file, prefixed with the local date and time to the
// microsecond ("2006/01/02 15:04:05.000000 ").
#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "velmora/common/expected.hpp"

namespace velmora {

class Logger {
 public:
  static Logger& instance();

  // Appends to `path` (created 0600). On failure the logger keeps writing to
  // standard error only and the error text is returned.
  expected<void, std::string> attach_file(const std::string& path);
  // Flushes and closes the attached file.
  void close_file();
  void write(std::string_view message);

 private:
  Logger() = default;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::instance().write(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velmora
