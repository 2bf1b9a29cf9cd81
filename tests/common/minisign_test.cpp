// Keys and signatures are made by the minisign program in each test.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "velmora/common/digest.hpp"
#include "velmora/common/minisign.hpp"

using velmora::test::read_text;
using velmora::test::write_text;

namespace {

class Minisign : public ::testing::Test {
 protected:
  // The first run() changes into dir_, so content.bin is written there before it. The -W flag
  // makes a key pair without a password, so signing never stops to ask for one.
  void SetUp() override {
    dir_ = home_.path() + "/keys";
    write_text(dir_ + "/content.bin", content_);
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
  }
  // Returns the raw std::system status, where 0 means that both the cd and the command succeeded.
  // The path stands in single quotes, so dir_ must not contain one.
  int run(const std::string& cmd) { return std::system(("cd '" + dir_ + "' && " + cmd + " >/dev/null 2>&1").c_str()); }
  // Each call overwrites out.sig and returns its new text. The fixed -t text is the trusted
  // comment that the tests expect back.
  std::string sign(const std::string& flags, const std::string& key = "sec") {
    EXPECT_EQ(run("minisign -S " + flags + " -s " + key + " -m content.bin -x out.sig -t 'release 2.3.11'"), 0);
    return read_text(dir_ + "/out.sig");
  }
  velmora::MinisignPublicKey key() {
    auto k = velmora::parse_minisign_public_key(read_text(dir_ + "/pub"));
    EXPECT_TRUE(k) << k.error();
    return *k;
  }
  velmora::test::TempHome home_;
  std::string dir_;
  // The explicit length keeps the bytes after the nul: 13 before it, the nul, 0xff and 11 more
  // make 26. Without it the string would end at 13 bytes.
  std::string content_ = std::string("program bytes\0\xff with a nul", 26);
};

}  // namespace

TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
  // No flag gives a prehashed signature and -l a legacy one, so an empty flag string doubles as
  // the expected value of prehashed.
  for (const char* f : {"", "-l"}) {
    const std::string flags = f;
    auto sig = velmora::parse_minisign_signature(sign(flags));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, flags.empty());
    EXPECT_EQ(sig->trusted_comment, "release 2.3.11");
    EXPECT_TRUE(velmora::minisign_verify(key(), *sig, content_)) << flags;
    EXPECT_FALSE(velmora::minisign_verify(key(), *sig, content_ + "x")) << flags;
  }
}

TEST_F(Minisign, RefusesAForeignKeyAndAnAlteredTrustedComment) {
  auto sig = velmora::parse_minisign_signature(sign(""));
  ASSERT_TRUE(sig);
  auto k = key();

  auto altered = *sig;
  altered.trusted_comment = "release 9.9.9";
  auto r = velmora::minisign_verify(k, altered, content_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("trusted comment"), std::string::npos);

  // Only one bit of the id changes and the key itself stays right, so this refusal comes from
  // comparing ids.
  auto other_id = k;
  other_id.key_id[0] ^= 1;
  r = velmora::minisign_verify(other_id, *sig, content_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "key id mismatch");

  // Another key pair that claims the same id: the signature itself fails.
  ASSERT_EQ(run("minisign -G -W -p pub2 -s sec2"), 0);
  auto k2 = velmora::parse_minisign_public_key(read_text(dir_ + "/pub2"));
  ASSERT_TRUE(k2);
  k2->key_id = k.key_id;
  EXPECT_FALSE(velmora::minisign_verify(*k2, *sig, content_));
}

TEST_F(Minisign, ParserRefusesDamagedFiles) {
  std::string pub = read_text(dir_ + "/pub");
  std::string sig = sign("");
  // Returns line n, counted from 0, without its newline. For "a\nb\n" and n = 1, pos moves to 2
  // and the result is "b". The text must hold at least n newlines, or pos wraps back to 0.
  auto line = [](const std::string& text, int n) {
    size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = text.find('\n', pos) + 1;
    return text.substr(pos, text.find('\n', pos) - pos);
  };
  EXPECT_FALSE(velmora::parse_minisign_public_key(line(pub, 1)));                      // no comment line
  EXPECT_FALSE(velmora::parse_minisign_public_key("untrusted comment: x\nRWQ@@@\n"));  // bad base64
  EXPECT_FALSE(velmora::parse_minisign_public_key("untrusted comment: x\nRWQ=\n"));    // too short
  EXPECT_FALSE(velmora::parse_minisign_signature(line(sig, 0) + "\n" + line(sig, 1) + "\n"));
  std::string no_trusted = line(sig, 0) + "\n" + line(sig, 1) + "\ncomment: x\n" + line(sig, 3) + "\n";
  EXPECT_FALSE(velmora::parse_minisign_signature(no_trusted));
  // The undamaged file still parses, so the refusals above come from the damage.
  EXPECT_TRUE(velmora::parse_minisign_signature(sig));
}

TEST(Digest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(velmora::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(velmora::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
