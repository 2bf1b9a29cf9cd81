#include "shell/media/local_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "shell/server/sidecars.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/random.hpp"

namespace velmora::shell::media {

namespace {
FileError error_of(int err) { return FileError{err, std::strerror(err)}; }

bool write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Follows symbolic links (at most 40) to the file that is written.
std::string link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return path;
    std::string target(buf, static_cast<std::size_t>(n));
    if (!target.starts_with('/')) {
      auto slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  return path;
}

expected<void, FileError> write_in_place(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(error_of(errno));
  if (!write_all(fd, data)) {
    int err = errno;
    ::close(fd);
    return unexpected(error_of(err));
  }
  if (::close(fd) != 0) return unexpected(error_of(errno));
  return {};
}
}  // namespace

bool FileError::not_found() const { return code == ENOENT; }

expected<std::string, FileError> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(error_of(errno));
  std::string out;
  int err = 0;
  try {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  } catch (const std::length_error&) {
    err = ENOMEM;
  }
  ::close(fd);
  if (err) return unexpected(error_of(err));
  return out;
}

expected<void, FileError> replace_file_content(const std::string& path, std::string_view data) {
  const std::string target = link_target(path);
  auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  struct stat dst {};
  if (::stat(dir.c_str(), &dst) != 0) return unexpected(error_of(errno));
  if (!S_ISDIR(dst.st_mode)) return unexpected(error_of(ENOTDIR));

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return unexpected(error_of(EISDIR));
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, data);  // a device or FIFO keeps its node
  // A file we may not write stays as it is, as an in-place write would.
  if (exists && ::access(target.c_str(), W_OK) != 0) return unexpected(error_of(errno));

  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string tmp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." + name +
                          ".tmp-" + uuid_v4().substr(0, 8);
  // 0666 here takes the umask off for a new file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM) return write_in_place(target, data);
    return unexpected(error_of(err));
  }
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(error_of(err));
  };
  if (!write_all(fd, data)) return fail(errno);
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(error_of(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return unexpected(error_of(err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

DataFolder user_data_folder(std::string_view name) {
  DataFolder out;
  auto home = home_dir();
  if (!home) {
    out.no_home = true;
    return out;
  }
  std::string dir = *home + "/.Velmora/" + std::string(name);
  if (auto made = make_dirs(dir, 0755); !made) {
    out.error = made.error();
    return out;
  }
  out.path = std::move(dir);
  return out;
}

std::optional<AppError> nul_in_path(std::string_view path, std::string_view prefix) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return AppError::message(std::string(prefix) + "路径中含有 NUL 字符");
}

}  // namespace velmora::shell::media
