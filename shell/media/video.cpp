#include "shell/media/video.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <optional>

#include "shell/media/file_names.hpp"
#include "shell/media/local_files.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/process.hpp"
#include "velmora/common/random.hpp"

namespace velmora::shell::media {

namespace {
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The video as ffmpeg's input: "file:" and its absolute path, so that no
// protocol, "-" or option reaches it; none unless it is a regular file. A
// NUL would make the system read another file than the text names.
std::optional<std::string> local_input(std::string_view video) {
  std::string path(video);
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    path = std::string(cwd) + "/" + path;
  }
  return "file:" + path;
}

// The output of one ffmpeg run: its standard output up to a size, its
// standard error read and dropped so that it never blocks on it.
class Capture {
 public:
  Capture(Process& proc, std::size_t limit) : out_(proc.take_stdout()), err_(proc.take_stderr()), limit_(limit) {}
  int out_fd() const { return out_ ? out_->get() : -1; }
  int err_fd() const { return err_ ? err_->get() : -1; }
  // Reads what `fd` has; false once the output passed the limit.
  bool read_from(int fd) {
    ssize_t got;
    do got = ::read(fd, buf_.data(), buf_.size());
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got == 0 || errno != EAGAIN) (fd == out_fd() ? out_ : err_).reset();
      return true;
    }
    if (fd != out_fd()) return true;
    if (text_.size() + static_cast<std::size_t>(got) > limit_) return false;
    try {
      text_.append(buf_.data(), static_cast<std::size_t>(got));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  // After the end: what is still in the pipe, without waiting for writers
  // that ffmpeg may have left behind.
  bool drain() {
    if (!out_) return true;
    ::fcntl(out_->get(), F_SETFL, ::fcntl(out_->get(), F_GETFL) | O_NONBLOCK);
    while (out_) {
      std::size_t before = text_.size();
      if (!read_from(out_->get())) return false;
      if (out_ && text_.size() == before) break;  // nothing more for now
    }
    return true;
  }
  std::string take() { return std::move(text_); }

 private:
  std::optional<Fd> out_, err_;
  std::size_t limit_;
  std::string text_;
  std::array<char, 65536> buf_{};
};

enum class RunEnd { Exited, TimedOut, TooMuch };

// Reads the pipes until ffmpeg itself ends (not until the pipes close: a
// child it left may hold them), the limit passes or the output grows too big.
RunEnd follow_ffmpeg(Process& proc, Capture& cap, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return RunEnd::TimedOut;
    pollfd fds[3];
    int n = 0;
    const bool by_pidfd = proc.exit_fd() >= 0;
    if (by_pidfd) fds[n++] = {proc.exit_fd(), POLLIN, 0};
    for (int fd : {cap.out_fd(), cap.err_fd()})
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    // Without a pidfd the end is looked for between short waits.
    long long wait_ms = by_pidfd ? left.count() : std::min<long long>(left.count(), 50);
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(wait_ms, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return RunEnd::TimedOut;
    for (int i = by_pidfd ? 1 : 0; i < n; ++i)
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !cap.read_from(fds[i].fd)) return RunEnd::TooMuch;
    bool ended = by_pidfd ? (fds[0].revents & POLLIN) != 0
                          : proc.wait_for(std::chrono::milliseconds(0)).value_or(std::nullopt).has_value();
    if (ended) return RunEnd::Exited;
  }
}

// Runs ffmpeg in a process group of its own; whatever the run's end, the
// group goes with it. The captured standard output, kept only on exit 0.
std::optional<std::string> run_ffmpeg(const std::string& program, const std::string& input,
                                      const ThumbnailOptions& opts) {
  SpawnOptions so;
  so.program = program;
  so.args = {"-i", input, "-vframes", "1", "-f", "image2", "-vcodec", "png", "-"};
  so.stdin_null = true;
  so.own_process_group = true;
  auto proc = Process::spawn(so);
  if (!proc) return std::nullopt;
  Capture cap(*proc, opts.output_limit);
  RunEnd end = follow_ffmpeg(*proc, cap, std::chrono::steady_clock::now() + opts.time_limit);
  // Before the reap, while the group's id is still held by its leader.
  proc->kill_group();
  auto st = proc->wait();
  if (end != RunEnd::Exited || !st || !st->success() || !cap.drain()) return std::nullopt;
  return cap.take();
}
}  // namespace

bool is_video_file(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = lower_unicode(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (std::string_view v : {"mp4", "mov", "avi", "mkv", "m4v", "webm"})
    if (ext == v) return true;
  return false;
}

std::optional<std::string> find_ffmpeg() {
  auto env = env_value("PATH");
  if (!env) return std::nullopt;
  std::string_view rest(*env);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + "ffmpeg";
      if (executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> make_video_thumbnail(std::string_view video, const ThumbnailOptions& opts) {
  if (!is_video_file(video)) return std::nullopt;
  auto input = local_input(video);
  if (!input) return std::nullopt;
  auto program = find_ffmpeg();
  if (!program) return std::nullopt;
  auto png = run_ffmpeg(*program, *input, opts);
  if (!png || !png->starts_with(kPngSignature)) return std::nullopt;
  auto folder = user_data_folder("thumb-video");
  if (!folder.path) return std::nullopt;
  std::string file = *folder.path + "/" + uuid_v4() + ".png";
  if (!write_file_atomic(file, *png, 0644)) return std::nullopt;
  return file;
}

std::vector<std::string> choose_video_thumbs(const std::vector<std::string>& files, std::vector<std::string> thumbs,
                                             const ThumbnailOptions& opts) {
  if (!thumbs.empty()) return thumbs;
  if (files.empty()) return {};
  if (auto made = make_video_thumbnail(files.front(), opts)) return {std::move(*made)};
  return {};
}

}  // namespace velmora::shell::media
