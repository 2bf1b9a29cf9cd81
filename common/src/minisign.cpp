/*
 * Parses minisign public keys and signatures from their text form and checks them with libsodium.
 * The verify functions compare key ids first, then hand either the content itself (algorithm mark
 * "Ed") or its 64-byte BLAKE2b digest ("ED") to verify_signed, which makes both signature checks.
 * MinisignDigest computes that digest piece by piece, so a large file need not sit in memory
 * whole. Failures come back as error strings.
 */
#include "velmora/common/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "velmora/common/encoding.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/random.hpp"

namespace velmora {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits at '\n' and drops one '\r' before it, so CRLF text parses the same. A final newline adds
// no empty line: "a\r\nb\n" gives "a" and "b". The views point into `text`, which must outlive
// them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> b64(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return base64_decode(line);
}

// Reads N bytes, the size of `dst`, whatever the size of `src`; callers must check the decoded
// length first.
template <size_t N>
void copy_into(std::array<std::uint8_t, N>& dst, std::string_view src) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(src.data()), N, dst.begin());
}

}  // namespace

expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2) return unexpected(std::string("public key: expected a comment line and a key line"));
  if (!lines[0].starts_with(kUntrusted)) return unexpected(std::string("public key: missing untrusted comment"));
  auto raw = b64(lines[1]);
  if (!raw) return unexpected(std::string("public key: invalid base64"));
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The fixed offsets below rely on this
  // check.
  if (raw->size() != 42) return unexpected(std::string("public key: wrong length"));
  if (raw->substr(0, 2) != "Ed") return unexpected(std::string("public key: unsupported algorithm"));
  MinisignPublicKey k;
  copy_into(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4) return unexpected(std::string("signature: expected four lines"));
  if (!lines[0].starts_with(kUntrusted)) return unexpected(std::string("signature: missing untrusted comment"));
  auto raw = b64(lines[1]);
  if (!raw) return unexpected(std::string("signature: invalid base64"));
  // 2 bytes of algorithm, 8 of key id and 64 of Ed25519 signature make 74.
  if (raw->size() != 74) return unexpected(std::string("signature: wrong length"));
  MinisignSignature s;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  // Only the case of the second letter tells the two forms apart, and it decides what the
  // signature covers: a digest or the content.
  if (alg == "ED") s.prehashed = true;
  else if (alg == "Ed") s.prehashed = false;
  else return unexpected(std::string("signature: unsupported algorithm"));
  copy_into(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(s.signature, std::string_view(*raw).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return unexpected(std::string("signature: missing trusted comment"));
  // The prefix is cut off because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = b64(lines[3]);
  if (!global) return unexpected(std::string("signature: invalid base64 in global signature"));
  if (global->size() != 64) return unexpected(std::string("signature: wrong global signature length"));
  copy_into(s.global_signature, *global);
  return s;
}

namespace {

// `message` is what the first signature covers: the content or its digest, chosen by the caller.
// The second check covers the first signature followed by the trusted comment, which ties that
// comment to this signature; both must hold.
expected<void, std::string> verify_signed(const MinisignPublicKey& key, const MinisignSignature& sig,
                                          const unsigned char* message, std::size_t length) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
    return unexpected(std::string("signature does not match the content"));
  // Built with an explicit length, since the raw signature may hold zero bytes.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return unexpected(std::string("trusted comment signature does not match"));
  return {};
}

}  // namespace

expected<void, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                            std::string_view content) {
  ensure_sodium();
  if (key.key_id != sig.key_id) return unexpected(std::string("key id mismatch"));
  const auto* data = reinterpret_cast<const unsigned char*>(content.data());
  if (!sig.prehashed) return verify_signed(key, sig, data, content.size());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, data, content.size(), nullptr, 0);
  return verify_signed(key, sig, digest, sizeof digest);
}

expected<void, std::string> minisign_verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                 const std::string& path) {
  ensure_sodium();
  if (key.key_id != sig.key_id) return unexpected(std::string("key id mismatch"));
  if (!sig.prehashed) {
    // The legacy form signs the content itself and the check takes it in one piece, so the file is
    // read whole.
    auto content = read_file(path);
    if (!content) return unexpected("read " + path + ": " + content.error());
    return minisign_verify(key, sig, *content);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return unexpected("read " + path + ": " + std::strerror(errno));
  MinisignDigest digest;
  std::vector<char> buf(1 << 20);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) digest.update(std::string_view(buf.data(), n));
  // fread returns 0 both at the end and on an error, so the stream is asked which it was; errno is
  // saved before fclose can change it.
  bool bad = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (bad) return unexpected("read " + path + ": " + std::strerror(err));
  auto d = digest.finish();
  return verify_signed(key, sig, d.data(), d.size());
}

struct MinisignDigest::State {
  crypto_generichash_state st;
};

MinisignDigest::MinisignDigest() : s_(std::make_unique<State>()) {
  ensure_sodium();
  // Unkeyed and 64 bytes long, as in minisign_verify. The output length is part of the BLAKE2b
  // parameters, so both places must agree.
  crypto_generichash_init(&s_->st, nullptr, 0, crypto_generichash_BYTES_MAX);
}
MinisignDigest::~MinisignDigest() = default;
MinisignDigest::MinisignDigest(MinisignDigest&&) noexcept = default;
MinisignDigest& MinisignDigest::operator=(MinisignDigest&&) noexcept = default;

void MinisignDigest::update(std::string_view piece) {
  crypto_generichash_update(&s_->st, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

// Ends the hash: call it once, after the last update.
std::array<std::uint8_t, 64> MinisignDigest::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&s_->st, out.data(), out.size());
  return out;
}

expected<void, std::string> minisign_verify_digest(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                   const std::array<std::uint8_t, 64>& digest) {
  ensure_sodium();
  if (key.key_id != sig.key_id) return unexpected(std::string("key id mismatch"));
  // The content cannot be had back from its digest, so this form cannot be checked here.
  if (!sig.prehashed) return unexpected(std::string("a legacy signature covers the content, not its digest"));
  return verify_signed(key, sig, digest.data(), digest.size());
}

}  // namespace velmora
