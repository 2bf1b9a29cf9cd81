#include "velmora/common/encoding.hpp"

#include <gtest/gtest.h>

using namespace velmora;

TEST(Hex, RoundTripAndLowerCase) {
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
      {"", "", true},           {"ab", "\xab", true}, {"abc", "\xab", false},
      {"abzz12", "\xab", false}, {"zz", "", false},
  };
  for (const auto& c : cases) {
    bool complete = true;
    EXPECT_EQ(hex_decode_prefix(c.text, &complete), c.prefix) << c.text;
    EXPECT_EQ(complete, c.complete) << c.text;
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
