#pragma once
// Hex and Base64 texts of byte strings.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Lower-case hexadecimal.
std::string hex_encode(std::string_view bytes);
// Decodes pairs of hex digits up to the first fault (odd tail or a non-hex
// digit); `complete` tells whether the whole text decoded.
std::string hex_decode_prefix(std::string_view text, bool* complete = nullptr);
// Whole-text decoding: nullopt on any fault.
std::optional<std::string> hex_decode(std::string_view text);

// Standard Base64 with "=" fill.
std::string base64_encode(std::string_view bytes);
// The same text appended to `out`: one allocation at most, none when `out`
// has room for base64_length(bytes.size()) more.
void base64_append(std::string& out, std::string_view bytes);
std::size_t base64_length(std::size_t byte_count);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora
