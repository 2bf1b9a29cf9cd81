/*
 * Decodes, checks, counts, trims and repairs UTF-8, and converts UTF-16 to it. Counting, trimming
 * and repair step through text with one strict decoder, which returns 0 for an ill-formed sequence
 * and leaves each caller to decide how far to move on. Validation uses a scalar loop for short
 * text and otherwise the widest kernel the processor supports, which is detected once and then
 * kept. Repair validates first, so well-formed text is simply copied.
 */
#include "velmora/common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "utf8_simd.hpp"

namespace velmora {

// Returns the sequence length, or 0 at the end of the text and on ill-formed input. cp is written
// only on success, so test the result before reading it.
std::size_t utf8_decode_one(std::string_view s, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const std::size_t n = s.size();
  if (pos >= n) return 0;
  unsigned char c = byte(pos);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
    // A smaller second byte after E0 would encode a value below U+0800, which belongs in two
    // bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point; a larger second byte would go past it.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > n) {
    // Report the maximal valid prefix as invalid: callers replace it.
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (b & 0x3F);
  }
  cp = v;
  return len;
}

std::size_t utf8_code_point_length(std::string_view s, std::size_t pos) {
  char32_t cp;
  std::size_t n = utf8_decode_one(s, pos, cp);
  // An ill-formed byte counts as length 1, so loops that add this result keep advancing.
  return n == 0 ? 1 : n;
}

// Bad bytes count singly: a cut-off E2 82 counts as two here, though utf8_lossy replaces the pair
// with one character.
std::size_t utf8_code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8_code_point_length(s, i)) ++n;
  return n;
}

// Cuts between code points, so a well-formed sequence is never split; a text shorter than n comes
// back whole.
std::string_view utf8_head(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += utf8_code_point_length(s, i);
  return s.substr(0, i);
}

namespace {

// The reference check: eight ASCII bytes at a time, the rest sequence by
// sequence.
bool utf8_valid_scalar(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      // The mask picks the top bit of each byte, so zero means all eight are ASCII, whatever the
      // byte order.
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t l = utf8_sequence_length(s, i);
    if (l == 0) return false;
    i += l;
  }
  return true;
}

// Below this length the scalar check is as quick as setting up a kernel.
constexpr std::size_t kVectorFrom = 64;

Utf8Kernel widest_kernel() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Utf8Kernel::Avx2;
  if (__builtin_cpu_supports("ssse3")) return Utf8Kernel::Ssse3;
#endif
  return Utf8Kernel::Scalar;
}

}  // namespace

Utf8Kernel utf8_kernel() {
  static const Utf8Kernel kernel = widest_kernel();
  return kernel;
}

bool utf8_kernel_supported(Utf8Kernel kernel) {
  switch (kernel) {
    case Utf8Kernel::Scalar: return true;
    // A processor with AVX2 also has SSSE3, so any choice but Scalar will do.
    case Utf8Kernel::Ssse3: return utf8_kernel() != Utf8Kernel::Scalar;
    case Utf8Kernel::Avx2: return utf8_kernel() == Utf8Kernel::Avx2;
  }
  return false;
}

// An unsupported kernel falls back to the scalar check instead of running instructions the
// processor lacks.
bool utf8_valid_with(Utf8Kernel kernel, std::string_view s) {
#if defined(__x86_64__) || defined(__i386__)
  if (kernel == Utf8Kernel::Avx2 && utf8_kernel_supported(kernel)) return utf8_simd::valid_avx2(s);
  if (kernel == Utf8Kernel::Ssse3 && utf8_kernel_supported(kernel)) return utf8_simd::valid_ssse3(s);
#endif
  return utf8_valid_scalar(s);
}

bool utf8_valid(std::string_view s) {
  if (s.size() < kVectorFrom) return utf8_valid_scalar(s);
  return utf8_valid_with(utf8_kernel(), s);
}

namespace {
// Length of the maximal subpart of an ill-formed sequence at pos (at least 1).
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  // Reads the lead byte unchecked, so pos must lie inside the text.
  unsigned char c = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead byte plus the continuation bytes that still fit: F0 9F 41 gives 2, so one
  // replacement covers two bytes and 41 is then read as a letter.
  std::size_t i = 1;
  for (; i < len && pos + i < s.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(s[pos + i]);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  return i;
}
}  // namespace

std::string utf8_lossy(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    std::size_t l = utf8_decode_one(s, i, cp);
    if (l) {
      out.append(s.substr(i, l));
      i += l;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(s, i);
    }
  }
  return out;
}

// Does not check cp: a surrogate would come out as ill-formed UTF-8, so callers must pass scalar
// values, as utf16_lossy does by filtering surrogates first.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_lossy(std::string_view b, bool big_endian) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> char32_t {
    auto x = static_cast<unsigned char>(b[i]), y = static_cast<unsigned char>(b[i + 1]);
    return big_endian ? char32_t((x << 8) | y) : char32_t((y << 8) | x);
  };
  std::size_t i = 0;
  while (i + 1 < b.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < b.size()) {
        char32_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // The second unit is consumed only when it completes a pair; otherwise it is read again
          // as a unit of its own. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
          i += 2;
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      append_utf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  // An odd last byte cannot form a unit and becomes one replacement character.
  if (i < b.size()) append_utf8(out, 0xFFFD);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  char32_t cp;
  while (b < s.size()) {
    std::size_t l = utf8_decode_one(s, b, cp);
    // Ill-formed bytes end the trimming and stay in the result.
    if (!l || !is_unicode_space(cp)) break;
    b += l;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last scalar value.
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) --st;
    std::size_t l = utf8_decode_one(s, st, cp);
    // The decoded sequence must end exactly at e. For a trailing E3 80 80 the step back finds E3
    // and length 3 matches, so U+3000 is dropped; a stray continuation byte fails the match and
    // stops the loop.
    if (l != e - st || !is_unicode_space(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace velmora
