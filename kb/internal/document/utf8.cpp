/*
 * Walks UTF-8 text by code point: counting, decoding and skipping each step through decode, so
 * they agree on where one code point ends and the next begins, malformed bytes included.
 */
#include "internal/document/utf8.hpp"

#include <cstring>

namespace velmora::kb::document::utf8 {

std::int64_t count(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  std::int64_t cps = 0;
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // A byte with its high bit clear is ASCII and so one code point. A set bit in any of the
      // eight sends the loop through a single decode, after which the eight-byte test is tried
      // again from the new position.
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        cps += 8;
        continue;
      }
    }
    size_t len;
    decode(p + i, n - i, len);
    i += len;
    ++cps;
  }
  return cps;
}

size_t to_code_points(std::string_view s, size_t at, std::int64_t max, std::vector<char32_t>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  out.clear();
  while (at < s.size() && static_cast<std::int64_t>(out.size()) < max) {
    size_t len;
    out.push_back(decode(p + at, s.size() - at, len));
    at += len;
  }
  return at;
}

size_t skip(std::string_view s, size_t at, std::int64_t k) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (; k > 0 && at < s.size(); --k) {
    size_t len;
    decode(p + at, s.size() - at, len);
    at += len;
  }
  return at;
}

std::string encode(const char32_t* cps, size_t n) {
  std::string out;
  out.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) append(out, cps[i]);
  return out;
}

}  // namespace velmora::kb::document::utf8
