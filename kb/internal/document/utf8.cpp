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

void to_code_points(std::string_view s, std::vector<char32_t>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.clear();
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(p[i++]);
      continue;
    }
    size_t len;
    out.push_back(decode(p + i, n - i, len));
    i += len;
  }
}

std::string encode(const char32_t* cps, size_t n) {
  std::string out;
  out.reserve(n + n / 2);
  for (size_t i = 0; i < n; ++i) append(out, cps[i]);
  return out;
}

namespace {

// Length of a white-space code point that ends `s`, or 0.
size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s.back());
  if (b < 0x80) return is_space(b) ? 1 : 0;
  // Multi-byte white space is 2 or 3 bytes; a lead byte never continues
  // another sequence, so a well-formed suffix decodes the same forwards.
  for (size_t len : {size_t{2}, size_t{3}}) {
    if (s.size() < len) break;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + s.size() - len);
    size_t got;
    char32_t c = decode(p, len, got);
    if (got == len && is_space(c)) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t c = decode(p + i, s.size() - i, len);
    if (!is_space(c)) break;
    i += len;
  }
  s.remove_prefix(i);
  while (size_t len = trailing_space(s)) s.remove_suffix(len);
  return s;
}

}  // namespace velmora::kb::document::utf8
