#pragma once
// The vector kernels of utf8_valid (utf8_simd.cpp), for x86-64 processors
// with SSSE3 or AVX2; the caller checks that the processor has them.
#include <string_view>

namespace velmora::utf8_simd {

bool valid_ssse3(std::string_view text);
bool valid_avx2(std::string_view text);

}  // namespace velmora::utf8_simd
