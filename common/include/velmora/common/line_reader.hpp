#pragma once
// Reads the lines a child prints on a pipe: a line ends at LF, a CR before
// it is removed, bytes that are not UTF-8 become U+FFFD so that one bad line
// never stops the reading, and a last line without LF is delivered too.
// With a length limit, a longer line is dropped whole (its bytes are not
// kept) and reading resumes after its LF.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "velmora/common/expected.hpp"
#include "velmora/common/process.hpp"

namespace velmora {

class LineReader {
 public:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
  // `on_dropped` is called once for each line longer than `max_line` bytes.
  LineReader(Fd fd, std::size_t max_line, std::function<void()> on_dropped)
      : fd_(std::move(fd)), max_line_(max_line), on_dropped_(std::move(on_dropped)) {}
  // The next line; nullopt at the end of the stream; an error when reading fails.
  expected<std::optional<std::string>, SysError> next();

 private:
  Fd fd_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
  std::size_t max_line_ = 0;  // 0: no limit
  std::function<void()> on_dropped_;
  bool dropping_ = false;  // inside a line that is being dropped
};

}  // namespace velmora
