#pragma once
// The master key and the sealing of stored API keys: Argon2id (1 pass,
// 64 MiB, 4 lanes) over the complemented master key derives an AES-256-GCM
// key per sealing; texts are lower-case hex.
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace velmora::kb::cryptic {

struct Sealed {
  std::string ciphertext;  // hex of ciphertext || 16-byte tag
  std::string salt;        // hex of 16 bytes
  std::string nonce;       // hex of 12 bytes
};

// Seals the key text into the process-wide enclave. Called once per process.
Status InitMasterKey(std::string_view key);
bool HasMasterKey();
// Wipes all guarded memory; the master key cannot be used afterwards.
void Purge();

// `password`, when given, is the derivation password itself (not complemented).
Result<Sealed> Encrypt(std::string_view plain, std::optional<std::string_view> password = std::nullopt);
Result<std::string> Decrypt(std::string_view ciphertext_hex, std::string_view salt_hex, std::string_view nonce_hex,
                            std::optional<std::string_view> password = std::nullopt);

}  // namespace velmora::kb::cryptic
