/*
 * Keeps secrets in libsodium's guarded allocations and seals bytes under a random key held until
 * it is purged. Enclave::seal and Enclave::open both reach that key through with_process_key,
 * which creates it on first use and holds key_mu while it is being used. After purge_process_key
 * both fail for the rest of the process.
 */
#include "pkg/cryptic/guarded.hpp"

#include <sodium.h>

#include <mutex>

#include "velmora/common/random.hpp"

namespace velmora::kb::cryptic {

SecureBuffer::SecureBuffer(size_t n) : n_(n) {
  ensure_sodium();
  // A size of zero still allocates one byte, so p_ is null only in a default-constructed, wiped or
  // moved-from buffer.
  p_ = static_cast<unsigned char*>(sodium_malloc(n == 0 ? 1 : n));
  if (!p_) throw std::bad_alloc();
}
SecureBuffer::SecureBuffer(SecureBuffer&& o) noexcept : p_(o.p_), n_(o.n_) {
  o.p_ = nullptr;
  o.n_ = 0;
}
SecureBuffer& SecureBuffer::operator=(SecureBuffer&& o) noexcept {
  if (this != &o) {
    wipe();
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}
SecureBuffer::~SecureBuffer() { wipe(); }
void SecureBuffer::wipe() {
  if (p_) sodium_free(p_);  // zeroes before freeing
  p_ = nullptr;
  n_ = 0;
}

namespace {

std::mutex key_mu;
SecureBuffer* process_key = nullptr;  // guarded by key_mu
bool purged = false;

// Runs fn(key) under the lock; false when the key was purged.
template <class Fn>
bool with_process_key(Fn&& fn) {
  std::lock_guard lock(key_mu);
  // Tested before the creation below: a purge leaves process_key null, and without the flag the
  // next call would quietly make a new key.
  if (purged) return false;
  if (!process_key) {
    process_key = new SecureBuffer(crypto_secretbox_KEYBYTES);
    randombytes_buf(process_key->data(), process_key->size());
  }
  fn(process_key->data());
  return true;
}

}  // namespace

Result<Enclave> Enclave::seal(std::string_view plain) {
  Enclave e;
  // The layout is a 24-byte nonce, a 16-byte tag, then the ciphertext, so 5 bytes of plain text
  // take 45.
  e.sealed_.resize(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  auto* out = reinterpret_cast<unsigned char*>(e.sealed_.data());
  ensure_sodium();
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  bool ok = with_process_key([&](const unsigned char* key) {
    crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), out, key);
  });
  if (!ok) return fail("guarded memory has been purged");
  return e;
}

Result<SecureBuffer> Enclave::open() const {
  if (sealed_.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return fail("guarded memory: empty enclave");
  size_t n = sealed_.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  SecureBuffer buf(n);
  const auto* in = reinterpret_cast<const unsigned char*>(sealed_.data());
  int rc = -1;
  bool ok = with_process_key([&](const unsigned char* key) {
    rc = crypto_secretbox_open_easy(buf.data(), in + crypto_secretbox_NONCEBYTES,
                                    sealed_.size() - crypto_secretbox_NONCEBYTES, in, key);
  });
  if (!ok) return fail("guarded memory has been purged");
  if (rc != 0) return fail("guarded memory: enclave damaged");
  return buf;
}

void purge_process_key() {
  std::lock_guard lock(key_mu);
  // Holding key_mu waits for a seal or open in progress; the SecureBuffer destructor then zeroes
  // the key.
  delete process_key;
  process_key = nullptr;
  purged = true;
}

}  // namespace velmora::kb::cryptic
