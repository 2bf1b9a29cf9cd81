#pragma once
// One row of a table of reading cases: `out` is what the value read writes
// as (through `show`), or "!" and a part of the failure text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora::shell::test_cases {

template <class Result, class Show>
void expect_outcome(const Result& r, std::string_view out, const std::string& label, Show show) {
  if (out.starts_with("!")) {
    ASSERT_FALSE(r.has_value()) << label << " read as " << show(*r);
    EXPECT_NE(r.error().find(out.substr(1)), std::string::npos) << label << ": " << r.error();
  } else {
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
    EXPECT_EQ(show(*r), out) << label;
  }
}

}  // namespace velmora::shell::test_cases
