/*
 * Reads files into strings, replaces files by way of a temporary, and finds the user's
 * directories. The inner calls report a FileFailure with the errno, step and path; read_file,
 * write_file_atomic and make_dirs flatten it to text. replace_file writes and syncs a temporary
 * beside the target, then renames it over the target, and turns to write_in_place where the
 * options permit. The XDG lookups prefer an absolute variable, and those for config and data fall
 * back on a path under home_dir.
 */
#include "velmora/common/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <vector>

#include "velmora/common/env.hpp"
#include "velmora/common/random.hpp"

namespace velmora {

// A second call does nothing, because fd_ is -1 by then.
void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string FileFailure::text() const { return step + " " + path + ": " + message; }

namespace {

FileFailure failure(int code, std::string step, std::string path) {
  return FileFailure{code, std::strerror(code), std::move(step), std::move(path)};
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take part of the data; the next round goes on after what it took.
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads at most `most` bytes.
expected<std::string, FileFailure> read_up_to(const std::string& path, std::size_t most) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return unexpected(fd.error());
  std::string out;
  // Content too large for memory comes back as ENOMEM instead of an exception.
  try {
    struct stat st {};
    // The size is just a hint for the first allocation: files under /proc report 0, and a file may
    // grow meanwhile, so the loop reads on to end of file or `most`.
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), most)));
    char buf[65536];
    while (out.size() < most) {
      ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, most - out.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(failure(errno, "read", path));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return unexpected(failure(ENOMEM, "read", path));
  } catch (const std::length_error&) {
    return unexpected(failure(ENOMEM, "read", path));
  }
  return out;
}

// Follows symbolic links (at most 40) to the file that is written.
std::string link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink fails on anything but a link, which ends the chain. For a dangling link this yields
    // the name the file will be created under.
    if (n < 0) return path;
    std::string target(buf, static_cast<std::size_t>(n));
    if (!target.starts_with('/')) {
      auto slash = path.rfind('/');
      // A relative target counts from the link's own directory: /a/b pointing to c gives /a/c.
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
  return path;
}

// Not atomic: O_TRUNC empties the file before the first byte is written. In return an existing
// file keeps its inode.
expected<void, FileFailure> write_in_place(const std::string& path, std::string_view data) {
  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return unexpected(fd.error());
  if (int err = write_all(fd->get(), data)) return unexpected(failure(err, "write", path));
  // Some file systems report a failed write at close, so its result is checked; release keeps Fd
  // from closing the descriptor again.
  if (::close(fd->release()) != 0) return unexpected(failure(errno, "close", path));
  return {};
}

}  // namespace

expected<Fd, FileFailure> open_file(const std::string& path, int flags, mode_t mode) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return unexpected(failure(errno, "open", path));
  return fd;
}

expected<std::string, FileFailure> read_whole_file(const std::string& path) { return read_up_to(path, SIZE_MAX); }

expected<std::string, FileFailure> read_bounded(const std::string& path, std::size_t limit) {
  // The extra byte tells a file of exactly `limit` bytes from a larger one: with limit 10, an 11th
  // byte means EFBIG. SIZE_MAX + 1 would wrap to 0.
  auto out = read_up_to(path, limit == SIZE_MAX ? limit : limit + 1);
  if (out && out->size() > limit)
    return unexpected(FileFailure{EFBIG, "more than " + std::to_string(limit) + " bytes", "read", path, true});
  return out;
}

expected<std::string, std::string> read_file(const std::string& path) {
  auto out = read_whole_file(path);
  if (!out) return unexpected(out.error().text());
  return std::move(*out);
}

ReplaceOptions ReplaceOptions::user_file() {
  ReplaceOptions o;
  o.new_mode = std::nullopt;
  o.follow_links = true;
  o.hidden_temp = true;
  o.check_target = true;
  o.in_place = InPlace::when_refused;
  return o;
}

expected<void, FileFailure> replace_file(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  const std::string target = opts.follow_links ? link_target(path) : path;
  const auto slash = target.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  if (opts.check_target) {
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return unexpected(failure(errno, "stat", dir));
    if (!S_ISDIR(dst.st_mode)) return unexpected(failure(ENOTDIR, "stat", dir));
  }

  const bool in_place = opts.in_place == InPlace::when_refused;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (opts.check_target && exists && S_ISDIR(st.st_mode)) return unexpected(failure(EISDIR, "open", target));
  if (in_place && exists && !S_ISREG(st.st_mode))
    return write_in_place(target, data);  // a device or FIFO keeps its node
  // A file we may not write stays as it is, as an in-place write would.
  if (opts.check_target && exists && ::access(target.c_str(), W_OK) != 0)
    return unexpected(failure(errno, "access", target));

  // The temporary sits in the target's directory because rename cannot cross file systems.
  const std::string suffix = ".tmp-" + uuid_v4().substr(0, 8);
  // Without a slash, npos + 1 wraps to 0, so "a.txt" still becomes ".a.txt" plus the suffix.
  const std::string tmp = opts.hidden_temp ? target.substr(0, slash + 1) + "." + target.substr(slash + 1) + suffix
                                           : target + suffix;
  // Without a mode of its own a new file gets 0666 less the umask.
  auto fd = open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, opts.new_mode ? 0600 : 0666);
  if (!fd) {
    int err = fd.error().code;
    // A directory that refuses new files may still hold a file that can be written.
    if (in_place && (err == EACCES || err == EPERM)) return write_in_place(target, data);
    return unexpected(fd.error());
  }
  // Takes the errno by value, since the close and unlink here may change it.
  auto fail = [&](int err, const char* step) {
    fd->reset();
    ::unlink(tmp.c_str());
    return unexpected(failure(err, step, tmp));
  };
  if (int err = write_all(fd->get(), data)) return fail(err, "write");
  // An existing file's permission bits carry over and new_mode is ignored. With neither, the mode
  // from open stays.
  const std::optional<mode_t> mode = exists ? std::optional<mode_t>(st.st_mode & 07777) : opts.new_mode;
  if (mode && ::fchmod(fd->get(), *mode) != 0) return fail(errno, "chmod");
  // The data must be on disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(fd->get()) != 0) return fail(errno, "fsync");
  if (::close(fd->release()) != 0) return fail(errno, "close");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, "rename");
  // Make the rename itself durable.
  if (auto dfd = open_file(dir, O_RDONLY | O_DIRECTORY)) ::fsync(dfd->get());
  // A failed directory sync is not reported, as the new content is already in place.
  return {};
}

expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode) {
  ReplaceOptions opts;
  opts.new_mode = new_mode;
  auto done = replace_file(path, data, opts);
  if (!done) return unexpected(done.error().text());
  return {};
}

expected<void, std::string> make_dirs(const std::string& path, mode_t mode) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur == p.root_path()) continue;
    // EEXIST is fine for a directory that was there or that another process just made. A plain
    // file in the way fails at the next level, or at the check below if it is last.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return unexpected(failure(errno, "mkdir", cur).text());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(failure(errno, "stat", path).text());
  if (!S_ISDIR(st.st_mode)) return unexpected("mkdir " + path + ": not a directory");
  return {};
}

// Independent of the working directory, unless the link cannot be read and "." is returned.
std::string executable_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return p.parent_path().string();
}

namespace {

// The variable when it holds an absolute path: the XDG rule for a relative one
// is to ignore it.
std::optional<std::string> absolute_env(const char* var) {
  auto v = env_value(var);
  if (v && v->starts_with('/')) return v;
  return std::nullopt;
}

// A relative value counts as unset: XDG_CONFIG_HOME=conf still gives .config under the home
// directory.
std::optional<std::string> xdg_or_home(const char* var, const char* under_home) {
  if (auto v = absolute_env(var)) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + under_home;
}

}  // namespace

std::optional<std::string> home_dir() {
  // HOME wins over the password database; an empty one is passed over.
  if (auto h = env_value("HOME"); h && !h->empty()) return h;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // pw_dir points into buf, so it is copied into a string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return std::string(res->pw_dir);
  return std::nullopt;
}

std::optional<std::string> xdg_config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> xdg_data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

// Has no default under the home directory, so callers must handle an empty result.
std::optional<std::string> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace velmora
