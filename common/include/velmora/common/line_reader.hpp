#pragma once
// Reads the lines a child prints on a pipe: a line ends at LF, a CR before
// it is removed, bytes that are not UTF-8 become U+FFFD so that one bad line
// never stops the reading, and a last line without LF is delivered too.
#include <optional>
#include <string>

#include "velmora/common/expected.hpp"
#include "velmora/common/process.hpp"

namespace velmora {

class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
  // The next line; nullopt at the end of the stream; an error when reading fails.
  expected<std::optional<std::string>, SysError> next();

 private:
  Fd fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace velmora
