/*
 * Splits a descriptor's bytes into lines, returned as UTF-8 text without their line ends. Each
 * call first serves what the buffer holds and reads more only when no full line is there. A line
 * over the limit is skipped whole and reported once; an empty optional marks the end of input.
 */
#include "velmora/common/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "velmora/common/utf8.hpp"

namespace velmora {

expected<std::optional<std::string>, SysError> LineReader::next() {
  for (;;) {
    if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      // The limit counts a '\r' but not the '\n': with max_line_ 4, "abcd\r\n" has nl 5 and is
      // dropped.
      bool too_long = max_line_ > 0 && nl > max_line_;
      if (dropping_ || too_long) {
        if (too_long && !dropping_ && on_dropped_) on_dropped_();
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        dropping_ = false;
        continue;
      }
      size_t len = nl;
      if (len > 0 && buf_[len - 1] == '\r') --len;
      std::string line = utf8_lossy(std::string_view(buf_).substr(0, len));
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size();
    if (max_line_ > 0 && !dropping_ && buf_.size() > max_line_) {
      dropping_ = true;
      if (on_dropped_) on_dropped_();
    }
    // Keeps the buffer small while an overlong line goes on; dropping_ stays set until its '\n'
    // arrives.
    if (dropping_) {
      buf_.clear();
      scanned_ = 0;
    }
    if (eof_) {
      if (buf_.empty() || dropping_) return std::optional<std::string>{};
      size_t len = buf_.size();
      if (buf_[len - 1] == '\r') --len;
      std::string line = utf8_lossy(std::string_view(buf_).substr(0, len));
      buf_.clear();
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    char tmp[8192];
    ssize_t n = ::read(fd_.get(), tmp, sizeof tmp);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(SysError::from_errno(errno, "read"));
    }
    if (n == 0) eof_ = true;
    else buf_.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace velmora
