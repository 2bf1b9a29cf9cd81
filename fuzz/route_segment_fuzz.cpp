// The decoder of captured path segments on arbitrary bytes: never longer than
// its input, the identity on text without "%", and the inverse of encoding
// every byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/router.hpp"

using velmora::kb::api::DecodeSegment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string decoded = DecodeSegment(raw);
  if (decoded.size() > raw.size()) std::abort();
  if (raw.find('%') == std::string_view::npos && decoded != raw) std::abort();

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : raw) {
    encoded.push_back('%');
    encoded.push_back(kHex[c >> 4]);
    encoded.push_back(kHex[c & 15]);
  }
  if (DecodeSegment(encoded) != raw) std::abort();
  return 0;
}
