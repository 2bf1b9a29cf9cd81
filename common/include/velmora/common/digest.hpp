#pragma once
// Message digests.
#include <string>
#include <string_view>

namespace velmora {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace velmora
