#pragma once
// Minisign public keys and signatures (Ed25519): the pre-hashed form ("ED",
// over the BLAKE2b-512 digest of the content) and the legacy form ("Ed", over
// the content itself), with the key id and the trusted-comment signature.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/common/expected.hpp"

namespace velmora {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line, then the key.
expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted
// comment, global signature.
expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Error texts name the failed check.
expected<void, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                            std::string_view content);
// The same over a file's content: the pre-hashed form reads it in pieces and
// never holds it whole. A read failure is "read <path>: <reason>".
expected<void, std::string> minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                 const std::string& path);

// The BLAKE2b-512 digest that the pre-hashed form signs, of content given in pieces.
class MinisignDigest {
 public:
  MinisignDigest();
  ~MinisignDigest();
  MinisignDigest(MinisignDigest&&) noexcept;
  MinisignDigest& operator=(MinisignDigest&&) noexcept;
  void update(std::string_view piece);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// A pre-hashed signature checked against the digest of the content.
expected<void, std::string> minisign_verify_digest(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                   const std::array<std::uint8_t, 64>& digest);

}  // namespace velmora
