/*
 * Checks hex and base64 in both directions with exact expected output, tables of accepted and
 * refused text, and round trips. The data includes NUL and values above 0x7f, so a codec that
 * stops at a NUL or mishandles signed chars fails here. The tables fix what the decoders must
 * refuse as firmly as what they return.
 */
#include "velmora/common/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>

using namespace velmora;

TEST(Hex, RoundTripAndLowerCase) {
  // The length 4 is needed: the literal begins with a NUL, so without it the string would be
  // empty.
  std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(hex_encode(bytes), "007f80ff");
  EXPECT_EQ(hex_decode("007F80ff"), bytes);
}

TEST(Hex, PrefixStopsAtFirstFault) {
  struct Case {
    const char* text;
    std::string prefix;
    bool complete;
  } cases[] = {
      {"", "", true}, {"ab", "\xab", true}, {"abc", "\xab", false}, {"abzz12", "\xab", false}, {"zz", "", false},
  };
  for (const auto& c : cases) {
    bool complete = true;
    EXPECT_EQ(hex_decode_prefix(c.text, &complete), c.prefix) << c.text;
    EXPECT_EQ(complete, c.complete) << c.text;
    // The full decode must fail exactly where the prefix decode reports a fault: "abc" gives one
    // byte, then a lone digit.
    EXPECT_EQ(hex_decode(c.text).has_value(), c.complete) << c.text;
  }
}

TEST(Base64, StandardAlphabetWithFill) {
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64_encode(std::string(64, 'x')).size(), 88u);
  EXPECT_EQ(base64_decode("+/8="), std::string("\xfb\xff"));
  EXPECT_FALSE(base64_decode("+/8").has_value());
  EXPECT_FALSE(base64_decode("***").has_value());
}

// Decoding is strict: anything the encoder would not write is refused.
TEST(Base64, DecodingRefusesAllButTheCanonicalForm) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},       {"Zg==", std::string("f")}, {"Zm8=", std::string("fo")}, {"Zm9v", std::string("foo")},
      {"Zh==", std::nullopt},  // trailing bits not zero
      {"Zm9=", std::nullopt},    {"Zg", std::nullopt},       {"Zg=", std::nullopt},       {"Zg===", std::nullopt},
      {"Z===", std::nullopt},    {"====", std::nullopt},     {"Zg==Zg==", std::nullopt},  {"Zm=v", std::nullopt},
      {"Zm9v ", std::nullopt},   {" Zm9v", std::nullopt},    {"Zm\n9v", std::nullopt},    {"Zm-_", std::nullopt},
      {"Zm9\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= all.size(); ++n) {
    // Takes the last n bytes, so n = 1 is just 0xff; the lengths cover every remainder modulo 3.
    std::string bytes = all.substr(all.size() - n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
  }
}
