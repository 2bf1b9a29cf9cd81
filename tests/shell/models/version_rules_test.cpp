// The version rules of the updates.
#include <gtest/gtest.h>

#include "shell/sidecars/update/manifest.hpp"
#include "shell/update/app_update.hpp"
#include "shell/version.hpp"

using namespace velmora::shell;

TEST(VersionRules, NewerEqualAndMinimum) {
  struct Newer {
    const char* latest;
    std::optional<std::string> current;
    bool newer;
  };
  // Parts compare as numbers, so 2.3.11 is above 2.3.2. A pre-release is below its release, and
  // build numbers count: +2 is above +1, and +1 above none. Two-part texts such as 2.3 have no
  // order: once trimmed, any difference counts as newer, in both directions.
  for (const auto& c : std::vector<Newer>{{"2.3.11", "v2.3.2", true},
                                          {"2.3.2", "2.3.11", false},
                                          {"2.4.0-beta.1", "2.4.0", false},
                                          {"2.4.0-beta.1", "2.3.9", true},
                                          {"1.0.0+2", "1.0.0+1", true},
                                          {"1.0.0+1", "1.0.0", true},
                                          {"0.0.1", std::nullopt, true},
                                          {"2.3", "2.4", true},
                                          {"2.4", "2.3", true},
                                          {"2.3", "  2.3 ", false},
                                          {"v2.3.2", "2.3.2", false}})
    EXPECT_EQ(version_check(c.latest, c.current), c.newer) << c.latest << " vs " << c.current.value_or("none");

  // version_cmp answers true for equality. The leading `v` is ignored for a full three-part
  // version but counts as a difference in "2.3" against "v2.3".
  EXPECT_TRUE(version_cmp("v2.3.2", " 2.3.2"));
  EXPECT_FALSE(version_cmp("2.3", "v2.3"));
  EXPECT_FALSE(version_cmp("2.3.2+1", "2.3.2"));
  EXPECT_TRUE(version_cmp(" odd ", "odd"));

  // The two lists below are chosen around this version, so both need another look when it changes.
  EXPECT_EQ(kShellVersion, "2.3.4");
  // A minimum that is not a version, like "latest", does not hold the app back.
  for (const char* ok : {"2.3.4", "v2.3.4", "2.3.4-rc.1", "2.2.99", "latest"})
    EXPECT_TRUE(app_meets_min_version(std::string(ok))) << ok;
  EXPECT_TRUE(app_meets_min_version(std::nullopt));
  for (const char* no : {"2.3.5", "2.4.0", "2.3.4+1"}) EXPECT_FALSE(app_meets_min_version(std::string(no))) << no;
}

TEST(VersionRules, ReleaseDateText) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The hour loses its leading zero, and the fraction loses trailing zeros but keeps one digit:
  // .250 becomes .25, and .000 or none becomes .0. The clock time is not moved to UTC: 18:05:09 at
  // +08:00 stays so, and Z is written as +00:00:00. A date without a time, or a time without an
  // offset, gives no text.
  for (const auto& c : std::vector<Case>{{"2025-06-01T08:30:00Z", "2025-06-01 8:30:00.0 +00:00:00"},
                                         {"2025-06-01T18:05:09.250+08:00", "2025-06-01 18:05:09.25 +08:00:00"},
                                         {"2025-06-01T00:00:00.000-05:30", "2025-06-01 0:00:00.0 -05:30:00"},
                                         {"2025-13-01T00:00:00Z", std::nullopt},
                                         {"2025-06-01", std::nullopt},
                                         {"2025-06-01T08:30:00", std::nullopt},
                                         {"yesterday", std::nullopt}})
    EXPECT_EQ(format_pub_date(c.in), c.out) << c.in;
}
