/*
 * Checks how the size and current parameters of a request become a limit and an offset, and which
 * tokens match the expected one.
 */
#include "internal/api/paging.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "internal/api/router.hpp"

using namespace velmora::kb::api;

TEST(Paging, LimitAndOffsetFromQuery) {
  // The offset is (current - 1) * size, so size 5 and page 3 give 10. A parameter that is missing,
  // zero or not a whole 64-bit number puts both back to 10 and 0. A negative offset becomes 0, and
  // one too large stays at the maximum.
  struct Case {
    const char* size;
    const char* current;
    std::int64_t limit, offset;
  } cases[] = {
      {nullptr, nullptr, 10, 0},
      {"5", "3", 5, 10},
      {nullptr, "3", 10, 0},
      {"5", nullptr, 10, 0},
      {"0", "3", 10, 0},
      {"5", "0", 10, 0},
      {"abc", "2", 10, 0},
      {"5", "2.5", 10, 0},
      {"-5", "2", -5, 0},
      {"5", "-1", 5, 0},
      {"1000", "1", 1000, 0},
      {"9223372036854775807", "3", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"99999999999999999999", "2", 10, 0},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    if (c.size) req.params.emplace("size", c.size);
    if (c.current) req.params.emplace("current", c.current);
    auto p = PageParam::FromQuery(req);
    EXPECT_EQ(p.Limit(), c.limit) << (c.size ? c.size : "-") << "/" << (c.current ? c.current : "-");
    EXPECT_EQ(p.Offset(), c.offset) << (c.size ? c.size : "-") << "/" << (c.current ? c.current : "-");
  }
}

TEST(TokenCheck, ExactBytesOnly) {
  const std::string token = "abc+/==";
  EXPECT_TRUE(TokenMatches(token, "abc+/=="));
  for (const char* bad : {"", "abc+/=", "abc+/== ", "Bearer abc+/==", "ABC+/=="}) {
    EXPECT_FALSE(TokenMatches(token, bad)) << bad;
  }
  // An empty expected token matches nothing, not even an empty one.
  EXPECT_FALSE(TokenMatches("", ""));
}
