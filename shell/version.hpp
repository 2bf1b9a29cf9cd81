#pragma once
#include <string_view>

namespace velmora::shell {
// The shell's version: the one place it is written.
inline constexpr std::string_view kShellVersion = "2.3.4";
}  // namespace velmora::shell
