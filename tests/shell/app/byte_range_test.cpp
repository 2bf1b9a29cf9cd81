// How the asset scheme answers a Range header.
#include <gtest/gtest.h>

#include "shell/platform/gtk/byte_range.hpp"

namespace velmora::shell::platform {
namespace {

using K = RangeAnswer::Kind;

TEST(ByteRangeAnswer, OneRangeOrTheWholeFile) {
  struct Case {
    std::optional<std::string_view> header;
    K kind;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {std::nullopt, K::Whole, 0, 0},
      {"bytes=0-99", K::Partial, 0, 99},
      {"bytes=10-19", K::Partial, 10, 19},
      {"bytes=990-", K::Partial, 990, 999},
      {"bytes=990-5000", K::Partial, 990, 999},  // cut to the end
      {"bytes=-10", K::Partial, 990, 999},
      {"bytes=-5000", K::Partial, 0, 999},
      {"bytes = 5 - 6", K::Whole, 0, 0},  // not the form of the header
      {"bytes=1000-", K::Unsatisfiable, 0, 0},
      {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=5-1", K::Whole, 0, 0},
      {"bytes=0-1,5-6", K::Whole, 0, 0},
      {"items=0-1", K::Whole, 0, 0},
      {"bytes=x-1", K::Whole, 0, 0},
      {"bytes=18446744073709551616-", K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = answer_range(c.header, 1000);
    SCOPED_TRACE(c.header ? std::string(*c.header) : "none");
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == K::Partial) {
      EXPECT_EQ(a.range.first, c.first);
      EXPECT_EQ(a.range.last, c.last);
    }
  }
  EXPECT_EQ(answer_range("bytes=0-", 0).kind, K::Unsatisfiable);
}

}  // namespace
}  // namespace velmora::shell::platform
