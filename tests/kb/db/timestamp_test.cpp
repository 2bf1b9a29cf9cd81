/*
 * Checks that timestamps are written in a database and an RFC 3339 form, and that parse_time reads
 * both back.
 */
#include "internal/db/timestamp.hpp"

#include <gtest/gtest.h>

using namespace velmora::kb;

TEST(Timestamp, FormatsDatabaseAndJsonForms) {
  Timestamp noon = parse_time("2026-03-01 12:00:00");
  EXPECT_EQ(format_db_time(noon), "2026-03-01 12:00:00+00:00");
  EXPECT_EQ(format_rfc3339(noon), "2026-03-01T12:00:00Z");
  Timestamp frac = noon;
  // Trailing zeros of the fraction are dropped, so 120000000 becomes .12, while 1 needs all nine
  // digits.
  frac.nanos = 120000000;
  EXPECT_EQ(format_db_time(frac), "2026-03-01 12:00:00.12+00:00");
  frac.nanos = 1;
  EXPECT_EQ(format_rfc3339(frac), "2026-03-01T12:00:00.000000001Z");
}

TEST(Timestamp, ParsesEveryStoredForm) {
  const Timestamp want = parse_time("2026-03-01 12:00:00");
  struct Case {
    const char* text;
    std::int64_t delta_seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"2026-03-01 12:00:00", 0, 0},
      {"2026-03-01 12:00:00+00:00", 0, 0},
      {"2026-03-01T12:00:00Z", 0, 0},
      {"2026-03-01T12:00:00.5Z", 0, 500000000},
      {"2026-03-01 12:00:00.123456789+00:00", 0, 123456789},
      {"2026-03-01 14:00:00+02:00", 0, 0},
      {"2026-03-01T11:30:00-00:30", 0, 0},
  };
  // An offset is taken off to reach UTC: 14:00 at +02:00 and 11:30 at -00:30 are both 12:00.
  for (const auto& c : cases) {
    Timestamp t = parse_time(c.text);
    EXPECT_EQ(t.unix_seconds, want.unix_seconds + c.delta_seconds) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
  }
}

TEST(Timestamp, UnreadableTextIsZeroTime) {
  // Unreadable text gives the zero time and no error. A date without a time and an offset without
  // its colon count as unreadable.
  for (const char* bad :
       {"", "yesterday", "2026-13-01 00:00:00", "2026-03-01", "2026-03-01 12:00:00 junk", "2026-03-01T12:00:00+0200"}) {
    Timestamp t = parse_time(bad);
    EXPECT_TRUE(t.is_zero()) << bad;
  }
  EXPECT_EQ(format_rfc3339(Timestamp{}), "0001-01-01T00:00:00Z");
}

TEST(Timestamp, NowRoundTripsThroughDatabaseText) {
  Timestamp now = Timestamp::now();
  // Equality holds just because both forms keep the full nanoseconds.
  EXPECT_EQ(parse_time(format_db_time(now)), now);
  EXPECT_EQ(parse_time(format_rfc3339(now)), now);
}
