#pragma once
// UTF-8 helpers: validation, lossy decoding, trimming of Unicode white space.
#include <string>
#include <string_view>

namespace velmora {

bool is_valid_utf8(std::string_view bytes);
// Each invalid sequence becomes U+FFFD, as the WHATWG decoder does it.
std::string utf8_lossy(std::string_view bytes);
// Removes characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmora
