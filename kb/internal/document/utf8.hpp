#pragma once
// UTF-8 as the document unit counts it: a well-formed sequence is one code
// point; every byte that does not start one is a code point of its own and
// reads as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::document::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `p` (n > 0 bytes left); `len` gets its length.
inline char32_t decode(const unsigned char* p, size_t n, size_t& len) {
  unsigned char b = p[0];
  len = 1;
  if (b < 0x80) return b;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return kReplacement;
    len = 2;
    return (char32_t(b & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kReplacement;
    len = 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kReplacement;
    len = 4;
    return (char32_t(b & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return kReplacement;
}

inline void append(std::string& out, char32_t c) { velmora::append_utf8(out, c); }

// Number of code points.
std::int64_t count(std::string_view s);
// The code points of `s`, invalid bytes as U+FFFD.
void to_code_points(std::string_view s, std::vector<char32_t>& out);
std::string encode(const char32_t* cps, size_t n);

inline bool is_space(char32_t c) { return velmora::is_unicode_space(c); }

// `s` without white space at either end.
inline std::string_view trim(std::string_view s) { return velmora::trim_unicode_space(s); }

}  // namespace velmora::kb::document::utf8
