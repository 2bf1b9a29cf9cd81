/*
 * Draws random bytes from libsodium and shapes sixteen of them into a version 4 UUID; the library
 * is initialised once, and failure there ends the process.
 */
#include "velmora/common/random.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "velmora/common/encoding.hpp"

namespace velmora {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
  });
}

std::string random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Fixes the version nibble to 4 and the top two variant bits to 10: 0xFF becomes 0x4F here and
  // 0xBF below.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace velmora
