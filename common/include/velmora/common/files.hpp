#pragma once
// Files: owned descriptors, whole and bounded reads, atomic replacement (with
// the checks and the in-place fallback a user's file needs as options), and
// the user's directories: the home and the XDG base directories.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/common/expected.hpp"

namespace velmora {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// A failed file operation.
struct FileFailure {
  int code = 0;             // errno; ENOMEM when the content did not fit in memory
  std::string message;      // the system's text for `code`, or what a limit refused
  std::string step;         // "open", "read", "write", "chmod", "fsync", "close", "rename", "stat"
  std::string path;         // what the step named (for a replacement, mostly its temporary file)
  bool over_limit = false;  // a bounded read found more than its limit
  bool not_found() const { return code == ENOENT; }
  // "<step> <path>: <message>".
  std::string text() const;
};

// Opens `path` with `flags` and O_CLOEXEC.
expected<Fd, FileFailure> open_file(const std::string& path, int flags, mode_t mode = 0);

// The whole file. Never throws: an allocation failure is an ENOMEM failure.
expected<std::string, FileFailure> read_whole_file(const std::string& path);

// The whole file when it holds at most `limit` bytes. No more than limit + 1
// bytes are read, so a file that grew after its size was checked is never
// read whole; past the limit the failure has `over_limit` set.
expected<std::string, FileFailure> read_bounded(const std::string& path, std::size_t limit);

// Reads a whole file; the error is "<step> <path>: <the system's text>".
expected<std::string, std::string> read_file(const std::string& path);

// When a replacement writes the file in place instead of through a new file.
enum class InPlace {
  never,         // a folder that refuses new files is a failure
  when_refused,  // a folder that refuses new files (EACCES, EPERM), and a target that is a device or a FIFO
};

// How `replace_file` replaces a file. The defaults replace the directory
// entry whatever it was, as the service's own files want.
struct ReplaceOptions {
  // The mode of a new file; none: 0666 less the umask, as open(2) gives it.
  // An existing file keeps its own mode.
  std::optional<mode_t> new_mode = 0600;
  // A symbolic link is followed (at most 40 links) to the file that is
  // written; off, the link itself is replaced by the file.
  bool follow_links = false;
  // The temporary file is ".<name>.tmp-xxxxxxxx" rather than "<name>.tmp-xxxxxxxx".
  bool hidden_temp = false;
  // Refused before anything is written, as a write in place would be: a
  // folder that is missing or no folder, a directory (EISDIR), an existing
  // file this process may not write.
  bool check_target = false;
  InPlace in_place = InPlace::never;

  // A file of the user's, replaced as a write in place would replace it: the
  // umask, links followed, a hidden temporary file, the checks, the fallback.
  static ReplaceOptions user_file();
};

// Writes `data` to a temporary file beside `path`, syncs it and renames it
// over `path`, or writes it in place as `opts.in_place` allows. No folder is
// created; the temporary file never outlives a failure.
expected<void, FileFailure> replace_file(const std::string& path, std::string_view data, const ReplaceOptions& opts);

// replace_file with the defaults: an existing file keeps its mode, a new one
// gets `new_mode`. The error is "<step> <path>: <the system's text>".
expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode = 0600);

// Creates a directory and its parents, each new one with `mode`.
expected<void, std::string> make_dirs(const std::string& path, mode_t mode);

// Directory of the running program.
std::string executable_dir();

// The user's home: $HOME when set and not empty (a relative value is taken as
// it is), else the password database; absent when neither names one.
std::optional<std::string> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; absent
// without a home.
std::optional<std::string> xdg_config_home();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share;
// absent without a home.
std::optional<std::string> xdg_data_home();

// $XDG_RUNTIME_DIR when it is an absolute path; it has no fallback.
std::optional<std::string> xdg_runtime_dir();

}  // namespace velmora
