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
  if (p[0] < 0x80) {
    len = 1;
    return p[0];
  }
  char32_t cp = 0;
  len = velmora::utf8_decode_one(std::string_view(reinterpret_cast<const char*>(p), n), 0, cp);
  if (len == 0) {
    len = 1;
    return kReplacement;
  }
  return cp;
}

inline void append(std::string& out, char32_t c) { velmora::append_utf8(out, c); }

// Number of code points.
std::int64_t count(std::string_view s);
// At most `max` code points of `s` from byte `at` (where one starts) into
// `out`, invalid bytes as U+FFFD, so that a long text is decoded a piece at
// a time; the byte after the last one read.
size_t to_code_points(std::string_view s, size_t at, std::int64_t max, std::vector<char32_t>& out);
// The byte `k` code points after byte `at` of `s`, or its end.
size_t skip(std::string_view s, size_t at, std::int64_t k);
std::string encode(const char32_t* cps, size_t n);

inline bool is_space(char32_t c) { return velmora::is_unicode_space(c); }

// `s` without white space at either end.
inline std::string_view trim(std::string_view s) { return velmora::trim_unicode_space(s); }

}  // namespace velmora::kb::document::utf8
