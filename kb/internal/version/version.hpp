#pragma once
#include <string_view>

namespace velmora::kb {
// The service's version, reported in its ready line.
inline constexpr std::string_view kVersion = "v2.3.2";
}  // namespace velmora::kb
