#include "pkg/cryptic/cryptic.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace velmora::kb;

namespace {
std::string complement(std::string s) {
  for (auto& c : s) c = static_cast<char>(~c);
  return s;
}
}  // namespace

TEST(Cryptic, SealedTextsHaveTheirLengthsAndDifferEachTime) {
  auto a = cryptic::Encrypt("0123456789", std::string_view("pw"));
  auto b = cryptic::Encrypt("0123456789", std::string_view("pw"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ciphertext.size(), 52u);
  EXPECT_EQ(a->salt.size(), 32u);
  EXPECT_EQ(a->nonce.size(), 24u);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  for (const auto* s : {&*a, &*b}) {
    auto plain = cryptic::Decrypt(s->ciphertext, s->salt, s->nonce, std::string_view("pw"));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, "0123456789");
  }
}

TEST(Cryptic, OpeningFailures) {
  auto s = cryptic::Encrypt("secret-key", std::string_view("pw"));
  ASSERT_TRUE(s);
  std::string flipped = s->ciphertext;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string ct, salt, nonce, password, error;
  } cases[] = {
      {"empty nonce", s->ciphertext, s->salt, "", "pw", "incorrect nonce size"},
      {"short nonce", s->ciphertext, s->salt, s->nonce.substr(2), "pw", "incorrect nonce size"},
      {"wrong password", s->ciphertext, s->salt, s->nonce, "other", "cipher: message authentication failed"},
      {"altered text", flipped, s->salt, s->nonce, "pw", "cipher: message authentication failed"},
      {"wrong salt", s->ciphertext, std::string(32, '0'), s->nonce, "pw", "cipher: message authentication failed"},
      {"malformed hex", s->ciphertext.substr(0, 10) + "zz", s->salt, s->nonce, "pw",
       "cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = cryptic::Decrypt(c.ct, c.salt, c.nonce, std::string_view(c.password));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

// The master key is process-wide and set once: one test covers its life.
TEST(Cryptic, MasterKeyDerivesFromItsComplementAndIsWipedByPurge) {
  auto before = cryptic::Encrypt("k");
  ASSERT_FALSE(before.has_value());  // no master key yet: an error, not a crash

  const std::string master = "  master with blanks";
  ASSERT_TRUE(cryptic::InitMasterKey(master));
  EXPECT_TRUE(cryptic::HasMasterKey());

  auto sealed = cryptic::Encrypt("sk-provider-key");
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto opened = cryptic::Decrypt(sealed->ciphertext, sealed->salt, sealed->nonce);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "sk-provider-key");

  // The derivation password is the complement of the key as posted, blanks kept.
  std::string inv = complement(master);
  EXPECT_TRUE(cryptic::Decrypt(sealed->ciphertext, sealed->salt, sealed->nonce, std::string_view(inv)));
  std::string trimmed_inv = complement("master with blanks");
  EXPECT_FALSE(cryptic::Decrypt(sealed->ciphertext, sealed->salt, sealed->nonce, std::string_view(trimmed_inv)));
  EXPECT_FALSE(cryptic::Decrypt(sealed->ciphertext, sealed->salt, sealed->nonce, std::string_view(master)));

  // Concurrent sealings share only the read-only enclave.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto s = cryptic::Encrypt("parallel");
      if (s && cryptic::Decrypt(s->ciphertext, s->salt, s->nonce).value_or("") == "parallel") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);

  EXPECT_FALSE(cryptic::InitMasterKey("second"));

  cryptic::Purge();
  auto after = cryptic::Decrypt(sealed->ciphertext, sealed->salt, sealed->nonce);
  ASSERT_FALSE(after.has_value());
  EXPECT_FALSE(cryptic::Encrypt("k").has_value());
}

// Vectors sealed by an independent Argon2id and AES-256-GCM implementation
// (1 pass, 64 MiB, 4 lanes, 32-byte key; salt 00..0f, nonce 64..6f): a
// wrong lane count, memory size, key length or tag placement cannot open them.
constexpr const char* kSalt = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kNonce = "6465666768696a6b6c6d6e6f";

TEST(Cryptic, OpensWhatAnIndependentImplementationSealed) {
  auto opened = cryptic::Decrypt("9325fd12055a0adac8d35c0c03146b48902529ce173c21c2dcf527f469cfa4", kSalt, kNonce,
                                 std::string_view("known-answer-password"));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "sk-known-answer");
}

TEST(Cryptic, MasterKeyVectorOpensThroughTheComplement) {
  // Sealed with the complement of this master key as the password.
  ASSERT_TRUE(cryptic::InitMasterKey("master-Key-9f8e7d6c"));
  auto opened = cryptic::Decrypt("537823305a663e3b599ef7eb11397fe9db36a3749b6810148bfc6a08c1b9e9", kSalt, kNonce);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "sk-under-master");
}
