/*
 * Turns a text into hex ciphertext, salt and nonce, and back again. Encrypt and Decrypt follow one
 * path: password_for yields the password, derive stretches it with the salt into a 32-byte key,
 * and AES-256-GCM runs under that key. InitMasterKey must have succeeded before either is called
 * without a password. Passwords and derived keys are held in SecureBuffer, and master_mu guards
 * just the pointer to the sealed master key, not its opening.
 */
#include "pkg/cryptic/cryptic.hpp"

#include <argon2.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <semaphore>

#include "pkg/cryptic/guarded.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/random.hpp"

namespace velmora::kb::cryptic {

namespace {

// The three costs and the key length shape the derived key but are not stored in Sealed, so
// changing one leaves texts sealed earlier impossible to open.
constexpr uint32_t kTimeCost = 1;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kLanes = 4;
constexpr size_t kKeyLen = 32;
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::mutex master_mu;
Enclave* master = nullptr;  // written once under master_mu

// The derivation password: the given one, or the complement of the master key.
Result<SecureBuffer> password_for(std::optional<std::string_view> given) {
  if (given) {
    SecureBuffer b(given->size());
    std::copy(given->begin(), given->end(), b.data());
    return b;
  }
  // Copying the pointer under the lock is enough: the enclave is neither replaced nor deleted once
  // set, so opening it can run unlocked.
  const Enclave* e = nullptr;
  {
    std::lock_guard lock(master_mu);
    e = master;
  }
  if (!e) return fail("master key not set");
  auto opened = e->open();
  if (!opened) return fail(opened.error());
  // Flipped in place, so the complement stays in guarded memory too: a key byte 0x41 becomes 0xBE.
  for (size_t i = 0; i < opened->size(); ++i) opened->data()[i] = static_cast<unsigned char>(~opened->data()[i]);
  return opened;
}

// Each derivation holds 64 MiB: at most two run at once, so that many
// parallel requests with keys cost bounded memory.
std::counting_semaphore<2> derivations(2);

struct DerivationSlot {
  DerivationSlot() { derivations.acquire(); }
  ~DerivationSlot() { derivations.release(); }
};

Result<SecureBuffer> derive(const SecureBuffer& password, std::string_view salt) {
  SecureBuffer key(kKeyLen);
  // Waits here while two derivations are running; the destructor gives the slot back on the error
  // return as well.
  DerivationSlot slot;
  int rc = argon2id_hash_raw(kTimeCost, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), kKeyLen);
  if (rc != ARGON2_OK) return fail(std::string("argon2id: ") + argon2_error_message(rc));
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Status InitMasterKey(std::string_view key) {
  // Sealing takes its own lock and is done before master_mu is held. A second call fails and
  // leaves the first key in place.
  auto e = Enclave::seal(key);
  if (!e) return fail(e.error());
  std::lock_guard lock(master_mu);
  if (master) return fail("master key already set");
  master = new Enclave(std::move(*e));
  return {};
}

bool HasMasterKey() {
  std::lock_guard lock(master_mu);
  return master != nullptr;
}

// The master pointer stays set, so HasMasterKey still answers true; calls given their own password
// do not need the purged key.
void Purge() { purge_process_key(); }

Result<Sealed> Encrypt(std::string_view plain, std::optional<std::string_view> given) {
  Sealed out;
  // A fresh salt for each call means that sealing the same text twice derives two different keys.
  std::string salt = random_bytes(kSaltLen);
  out.salt = hex_encode(salt);
  auto password = password_for(given);
  if (!password) return fail(password.error());
  auto key = derive(*password, salt);
  password->wipe();
  if (!key) return fail(key.error());
  std::string nonce = random_bytes(kNonceLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // GCM ciphertext is as long as the plaintext and the tag follows it: 20 bytes of text give 36
  // bytes, or 72 hex digits.
  std::string ct(plain.size() + kTagLen, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(ct.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + plain.size()) != 1) {
    return fail("cipher: encryption failed");
  }
  out.ciphertext = hex_encode(ct);
  out.nonce = hex_encode(nonce);
  return out;
}

Result<std::string> Decrypt(std::string_view ciphertext_hex, std::string_view salt_hex, std::string_view nonce_hex,
                            std::optional<std::string_view> given) {
  std::string ct = hex_decode_prefix(ciphertext_hex);
  std::string salt = hex_decode_prefix(salt_hex);
  std::string nonce = hex_decode_prefix(nonce_hex);
  if (nonce.size() != kNonceLen) return fail("incorrect nonce size");
  auto password = password_for(given);
  if (!password) return fail(password.error());
  auto key = derive(*password, salt);
  password->wipe();
  if (!key) return fail(key.error());
  // A shorter input would make the subtraction below wrap around. Exactly 16 bytes is a tag alone
  // and stands for an empty text.
  if (ct.size() < kTagLen) return fail("cipher: message authentication failed");

  size_t n = ct.size() - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  SecureBuffer plain(n);
  int len = 0, fin = 0;
  auto* in = reinterpret_cast<const unsigned char*>(ct.data());
  // The tag has to be set before EVP_DecryptFinal_ex, which compares it. Until that succeeds the
  // decrypted bytes are unverified and stay in the guarded buffer.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(in + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) != 1) {
    return fail("cipher: message authentication failed");
  }
  return std::string(plain.view());
}

}  // namespace velmora::kb::cryptic
