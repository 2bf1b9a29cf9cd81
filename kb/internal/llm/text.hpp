#pragma once
// Code-point helpers for UTF-8 texts: lengths and cuts count code points,
// never bytes. A byte that does not start a well-formed sequence counts as one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::llm {

// Byte length of the code point that starts at s[i].
std::size_t utf8_seq_len(std::string_view s, std::size_t i);
std::size_t utf8_count(std::string_view s);
// The first n code points.
std::string utf8_prefix(std::string_view s, std::size_t n);
// The last n code points.
std::string utf8_suffix(std::string_view s, std::size_t n);
// Consecutive pieces of n code points (the last may be shorter).
std::vector<std::string> utf8_pieces(std::string_view s, std::size_t n);

// The text without Unicode white space at either end, as a string.
inline std::string trim_space(std::string_view s) { return std::string(velmora::trim_unicode_space(s)); }
std::string to_lower(std::string_view s);

}  // namespace velmora::kb::llm
