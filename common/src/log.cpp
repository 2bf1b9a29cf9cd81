/*
 * Writes timestamped lines to stderr and, while one is attached, to a file as well. Each line is
 * formatted before the mutex is taken. The lock then covers both writes, so lines from several
 * threads do not mix and the file is not swapped or closed midway.
 */
#include "velmora/common/log.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "velmora/common/files.hpp"

namespace velmora {

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

// A failure leaves the earlier file attached, as the swap comes last.
expected<void, std::string> Logger::attach_file(const std::string& path) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return unexpected(fd.error().message);
  std::FILE* f = ::fdopen(fd->get(), "a");
  if (!f) return unexpected(std::string(std::strerror(errno)));
  fd->release();  // the stream owns it now
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = f;
  return {};
}

void Logger::close_file() {
  std::lock_guard lock(mu_);
  if (!file_) return;
  // fsync reaches only what the kernel already holds, so the stream's own buffer must be flushed
  // first.
  std::fflush(file_);
  ::fsync(::fileno(file_));
  std::fclose(file_);
  file_ = nullptr;
}

void Logger::write(std::string_view message) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char prefix[64];
  // The fraction is zero-padded microseconds: 1234 prints as .001234.
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  std::string line = prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace velmora
