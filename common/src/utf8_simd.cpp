#include "utf8_simd.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace velmora::utf8_simd {

namespace ssse3 {
#define VELMORA_UTF8_TARGET __attribute__((target("ssse3")))
using vec = __m128i;
constexpr std::size_t kWidth = 16;
VELMORA_UTF8_TARGET inline vec load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
VELMORA_UTF8_TARGET inline vec table16(const std::uint8_t* t) { return load(t); }
VELMORA_UTF8_TARGET inline vec splat(int b) { return _mm_set1_epi8(static_cast<char>(b)); }
VELMORA_UTF8_TARGET inline vec lookup(vec table, vec index) { return _mm_shuffle_epi8(table, index); }
VELMORA_UTF8_TARGET inline vec shr4(vec x) { return _mm_srli_epi16(x, 4); }
VELMORA_UTF8_TARGET inline vec and_(vec a, vec b) { return _mm_and_si128(a, b); }
VELMORA_UTF8_TARGET inline vec or_(vec a, vec b) { return _mm_or_si128(a, b); }
VELMORA_UTF8_TARGET inline vec xor_(vec a, vec b) { return _mm_xor_si128(a, b); }
VELMORA_UTF8_TARGET inline vec subs(vec a, vec b) { return _mm_subs_epu8(a, b); }
// The bytes of `in` moved up by N places, the last N of `prev` in front.
template <int N>
VELMORA_UTF8_TARGET inline vec before(vec in, vec prev) {
  return _mm_alignr_epi8(in, prev, 16 - N);
}
VELMORA_UTF8_TARGET inline bool ascii(vec x) { return _mm_movemask_epi8(x) == 0; }
VELMORA_UTF8_TARGET inline bool nonzero(vec x) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) != 0xFFFF;
}
#include "utf8_simd_check.inc"
#undef VELMORA_UTF8_TARGET
}  // namespace ssse3

namespace avx2 {
#define VELMORA_UTF8_TARGET __attribute__((target("avx2")))
using vec = __m256i;
constexpr std::size_t kWidth = 32;
VELMORA_UTF8_TARGET inline vec load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
// The same sixteen entries in both lanes: the shuffle looks up within a lane.
VELMORA_UTF8_TARGET inline vec table16(const std::uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}
VELMORA_UTF8_TARGET inline vec splat(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
VELMORA_UTF8_TARGET inline vec lookup(vec table, vec index) { return _mm256_shuffle_epi8(table, index); }
VELMORA_UTF8_TARGET inline vec shr4(vec x) { return _mm256_srli_epi16(x, 4); }
VELMORA_UTF8_TARGET inline vec and_(vec a, vec b) { return _mm256_and_si256(a, b); }
VELMORA_UTF8_TARGET inline vec or_(vec a, vec b) { return _mm256_or_si256(a, b); }
VELMORA_UTF8_TARGET inline vec xor_(vec a, vec b) { return _mm256_xor_si256(a, b); }
VELMORA_UTF8_TARGET inline vec subs(vec a, vec b) { return _mm256_subs_epu8(a, b); }
// As for SSSE3; the byte shift works within each lane, so the lane before
// (the high lane of `prev` for the low lane of `in`) is put beside it first.
template <int N>
VELMORA_UTF8_TARGET inline vec before(vec in, vec prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}
VELMORA_UTF8_TARGET inline bool ascii(vec x) { return _mm256_movemask_epi8(x) == 0; }
VELMORA_UTF8_TARGET inline bool nonzero(vec x) { return !_mm256_testz_si256(x, x); }
#include "utf8_simd_check.inc"
#undef VELMORA_UTF8_TARGET
}  // namespace avx2

bool valid_ssse3(std::string_view text) { return ssse3::check(text); }
bool valid_avx2(std::string_view text) { return avx2::check(text); }

}  // namespace velmora::utf8_simd

#endif
