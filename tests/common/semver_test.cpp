/*
 * Checks that version strings parse into numbers and identifier lists, that malformed ones are
 * refused, and that versions compare in the expected order.
 */
#include <gtest/gtest.h>

#include "velmora/common/semver.hpp"

using velmora::SemVer;

TEST(SemVer, ParsesTheStandardForms) {
  auto v = SemVer::parse("1.20.3-rc.1+build.05");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  // Build identifiers keep leading zeros, while a numeric pre-release identifier such as 01 is
  // refused below.
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "05"}));
  EXPECT_EQ(v->to_string(), "1.20.3-rc.1+build.05");
}

TEST(SemVer, RefusesWhatTheStandardRefuses) {
  // The last entry is well formed, but its major number does not fit in 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
                          "1.2.3+a_b", "v1.2.3", " 1.2.3", "1.2.3 ", "latest", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// Build metadata takes part in this order, although the standard's precedence ignores it: 1.0.0 is
// below 1.0.0+a, which is below 1.0.0+b.
TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next (the standard's own example chain, and more).
  const char* chain[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+a",          "1.0.0+b",    "1.0.1",        "1.1.0",
      "2.0.0",       "2.3.10",        "2.3.11",           "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = SemVer::parse(chain[i]), b = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i];
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*b, *a);
  }
  EXPECT_EQ(*SemVer::parse("2.3.11"), *SemVer::parse("2.3.11"));
}
