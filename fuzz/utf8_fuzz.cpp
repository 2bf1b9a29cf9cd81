// The vector kernels of utf8_valid on arbitrary bytes: each gives the scalar
// check's answer, on the input as it is and on the input behind ASCII that
// moves it across the kernels' block boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmora/common/utf8.hpp"

using velmora::Utf8Kernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t shift : {0, 13, 61}) {
    const std::string text = std::string(shift, 'a') + std::string(input);
    const bool want = velmora::utf8_valid_with(Utf8Kernel::Scalar, text);
    for (Utf8Kernel k : {Utf8Kernel::Ssse3, Utf8Kernel::Avx2}) {
      if (velmora::utf8_kernel_supported(k) && velmora::utf8_valid_with(k, text) != want) std::abort();
    }
    if (velmora::utf8_valid(text) != want) std::abort();
  }
  return 0;
}
