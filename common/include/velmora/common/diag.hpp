#pragma once
// One diagnostic line on standard error, without a time prefix, written in one
// piece so that lines from different threads never interleave. Logger
// (log.hpp) is the timestamped log that may also copy lines to a file.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>

namespace velmora {

inline void diag_line(const std::string& line) {
  std::string out = line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

template <class... Args>
void diag(fmt::format_string<Args...> f, Args&&... args) {
  diag_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velmora
