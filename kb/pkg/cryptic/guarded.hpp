#pragma once
// Guarded memory: buffers locked against paging and wiped when released, and
// enclaves that keep bytes encrypted in memory under a key of the process.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace velmora::kb::cryptic {

class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(size_t n);
  SecureBuffer(SecureBuffer&& o) noexcept;
  SecureBuffer& operator=(SecureBuffer&& o) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer();

  unsigned char* data() { return p_; }
  const unsigned char* data() const { return p_; }
  size_t size() const { return n_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(p_), n_}; }
  void wipe();

 private:
  unsigned char* p_ = nullptr;
  size_t n_ = 0;
};

// Bytes sealed under the process key (XSalsa20-Poly1305 of libsodium).
class Enclave {
 public:
  // Seals the bytes; the caller wipes its own copy.
  static Result<Enclave> seal(std::string_view plain);
  // Opens into a guarded buffer; fails once guarded memory was purged.
  Result<SecureBuffer> open() const;
  bool empty() const { return sealed_.empty(); }

 private:
  std::string sealed_;  // nonce || ciphertext
};

// Destroys the process key: every enclave becomes unopenable.
void purge_process_key();

}  // namespace velmora::kb::cryptic
