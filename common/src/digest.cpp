/*
 * Hashes a byte string with SHA-256 in one OpenSSL call and returns the digest as 64 lowercase hex
 * digits.
 */
#include "velmora/common/digest.hpp"

#include <openssl/evp.h>

#include "velmora/common/encoding.hpp"

namespace velmora {

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace velmora
