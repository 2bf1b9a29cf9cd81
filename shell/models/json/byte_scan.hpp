#pragma once
// Scanners over JSON string content: the reader and the writer step over
// runs that hold nothing they must look at, sixteen bytes at a time with
// SSE2 (part of every x86-64 processor), eight at a time elsewhere; and the
// comparison of short keys in words.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::shell::json {

namespace byte_scan {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// High bit set in each byte of `v` that is zero (exact for "any").
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline std::uint64_t quote_escape_or_control(std::uint64_t v) {
  std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return below_space | zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\'));
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace byte_scan

// The `n` bytes at `a` and at `b` are the same. Inline, in words: keys are
// short, and a call to memcmp costs more than the comparison itself.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  using byte_scan::load4;
  using byte_scan::load8;
  // 4 to 16 bytes, the usual key or literal: two overlapping words compared
  // without a branch between them.
  if (n >= 8 && n <= 16) return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
  if (n > 16) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// None of the eight bytes at `p` is a quotation mark, reverse solidus or
// control character.
inline bool no_escape8(const char* p) { return byte_scan::quote_escape_or_control(byte_scan::load8(p)) == 0; }

// As no_escape8, and all eight are ASCII.
inline bool plain_ascii8(const char* p) {
  std::uint64_t v = byte_scan::load8(p);
  return ((v & byte_scan::kHighs) | byte_scan::quote_escape_or_control(v)) == 0;
}

// How many of the sixteen bytes at `p` come before the first that is a
// quotation mark, reverse solidus, control character or byte from 0x80 up
// (16 when there is none); the sixteen bytes must all be there.
inline std::size_t plain_ascii_prefix16(const char* p) {
#if defined(__SSE2__)
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  // Signed: bytes from 0x80 up are negative, so below 0x20 as well.
  hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(hit)) | 0x10000u));
#else
  std::size_t n = 0;
  while (n < 16) {
    unsigned char c = static_cast<unsigned char>(p[n]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++n;
  }
  return n;
#endif
}

// The end (closing quotation mark) of a string whose content starts at `p`
// when it lies within the next sixteen bytes and nothing before it is a
// reverse solidus, control character or byte from 0x80 up; null otherwise,
// and always when fewer than sixteen bytes remain.
inline const char* short_plain_string_end(const char* p, const char* end) {
  if (end - p < 16) return nullptr;
  const char* q = p + plain_ascii_prefix16(p);
  return q < p + 16 && *q == '"' ? q : nullptr;
}

// The first byte in [p, end) that is a quotation mark, reverse solidus or
// control character, or (with `stop_at_non_ascii`) any byte from 0x80 up;
// `end` when there is none.
template <bool stop_at_non_ascii>
inline const char* find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20), below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (stop_at_non_ascii) {
      // Signed: bytes from 0x80 up are negative, so below 0x20 as well.
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, space));
    } else {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v));
    }
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8 && (stop_at_non_ascii ? plain_ascii8(p) : no_escape8(p))) p += 8;
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_at_non_ascii && c >= 0x80)) return p;
  }
  return end;
}

// The closing quotation mark of a string whose content starts at `p`, its
// escapes checked as the reader checks them when it decodes them (\" \\ \/
// \b \f \n \r \t, or \u with four hex digits, a leading surrogate only with
// its trailing one) but left as they are; `escapes` tells whether there
// were any. Null for a string the reader refuses for an escape or a control
// character, and for one that does not end before `end`. Bytes from 0x80 up
// are not looked at.
inline const char* checked_string_end(const char* p, const char* end, bool& escapes) {
  auto hex4 = [end](const char* q, std::uint32_t& v) {
    if (end - q < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = q[i];
      std::uint32_t h;
      if (c >= '0' && c <= '9') h = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') h = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') h = static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
      v = v << 4 | h;
    }
    return true;
  };
  escapes = false;
  for (;;) {
    p = find_special<false>(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p;
    if (*p != '\\' || end - p < 2) return nullptr;
    escapes = true;
    const char e = p[1];
    p += 2;
    if (e != 'u') {
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return nullptr;
      continue;
    }
    std::uint32_t u = 0, lo = 0;
    if (!hex4(p, u) || (u >= 0xDC00 && u <= 0xDFFF)) return nullptr;
    p += 4;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u' || !hex4(p + 2, lo) || lo < 0xDC00 || lo > 0xDFFF) return nullptr;
      p += 6;
    }
  }
}

}  // namespace velmora::shell::json
