/*
 * Cuts and counts UTF-8 text by code point, stepping with the shared UTF-8 helpers.
 */
#include "internal/llm/text.hpp"

#include <cctype>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::llm {

std::size_t utf8_seq_len(std::string_view s, std::size_t i) { return utf8_code_point_length(s, i); }

std::size_t utf8_count(std::string_view s) { return utf8_code_point_count(s); }

std::string utf8_prefix(std::string_view s, std::size_t n) { return std::string(velmora::utf8_head(s, n)); }

// For 5 code points and n = 2 it steps over 3 and returns the rest. The early return keeps the
// unsigned `total - n` from wrapping.
std::string utf8_suffix(std::string_view s, std::size_t n) {
  std::size_t total = utf8_count(s);
  if (n >= total) return std::string(s);
  std::size_t i = 0;
  for (std::size_t k = 0; k < total - n; ++k) i += utf8_seq_len(s, i);
  return std::string(s.substr(i));
}

std::vector<std::string> utf8_pieces(std::string_view s, std::size_t n) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += utf8_seq_len(s, i);
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value in unsigned char's range; a negative char would be undefined
  // behaviour.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace velmora::kb::llm
