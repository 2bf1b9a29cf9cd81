#pragma once
// The one byte range of a "Range: bytes=..." request header, as a file of a
// known size answers it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::shell::platform {

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeAnswer {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  ByteRange range;  // for Partial
};

// No header, another unit or several ranges: the whole file. "bytes=a-b",
// "bytes=a-" and "bytes=-n" select a part (b past the end is cut to it); a
// start at or past the end, or an empty suffix, cannot be satisfied.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace velmora::shell::platform
