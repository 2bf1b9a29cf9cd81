#pragma once
// UTF-8 helpers: validation, lossy decoding, UTF-16 conversion and trimming
// of Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// Decodes one scalar value at `pos`; returns its length in bytes, or 0 when
// the bytes there are not well-formed UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included).
std::size_t utf8_decode_one(std::string_view text, std::size_t pos, char32_t& cp);

// The length of the well-formed sequence at `pos` (before the end), 0 when
// the bytes there are none; ASCII and the usual two- and three-byte forms
// are checked here, the rest by utf8_decode_one.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t avail = s.size() - pos;
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && (b(1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE1 && c <= 0xEF && c != 0xED) return avail >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80 ? 3 : 0;
  char32_t cp;
  return utf8_decode_one(s, pos, cp);
}

// True when the whole text is well-formed UTF-8. Long texts are checked by
// a vector kernel chosen once for the processor; every kernel gives the
// scalar check's answer.
bool utf8_valid(std::string_view text);

// The ways of checking a text: the scalar loop (the reference and the
// fallback), and 16- and 32-byte vector kernels.
enum class Utf8Kernel { Scalar, Ssse3, Avx2 };
// True when this processor can run `kernel`.
bool utf8_kernel_supported(Utf8Kernel kernel);
// The kernel utf8_valid uses on this processor.
Utf8Kernel utf8_kernel();
// utf8_valid through one kernel, whatever the text's length, so that tests,
// fuzzing and benchmarks can hold the kernels against each other; a kernel
// the processor lacks gives way to the scalar check.
bool utf8_valid_with(Utf8Kernel kernel, std::string_view text);

// Length in bytes of the code point at `pos`, a byte that does not start a
// well-formed sequence counting as one; and the count of code points so.
std::size_t utf8_code_point_length(std::string_view text, std::size_t pos);
std::size_t utf8_code_point_count(std::string_view text);
// The first `n` code points of `text` (all of it when it has fewer).
std::string_view utf8_head(std::string_view text, std::size_t n);

// Every ill-formed sequence becomes U+FFFD (one per maximal subpart).
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

// UTF-16 code units to UTF-8; unpaired surrogates and a trailing odd byte
// become U+FFFD.
std::string utf16_lossy(std::string_view bytes, bool big_endian);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmora
