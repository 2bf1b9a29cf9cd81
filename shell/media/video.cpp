#include "shell/media/video.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "shell/media/file_names.hpp"
#include "shell/media/local_files.hpp"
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
// protocol, "-" or option reaches it; none unless it is a regular file.
std::optional<std::string> local_input(std::string_view video) {
  std::string path(video);
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::nullopt;
    path = std::string(cwd) + "/" + path;
  }
  return "file:" + path;
}

// Drains both pipes until ffmpeg ends or the limit passes (then it is
// killed); the captured standard output, kept only on exit 0.
std::optional<std::string> run_ffmpeg(const std::string& program, const std::string& input,
                                      std::chrono::milliseconds limit) {
  SpawnOptions so;
  so.program = program;
  so.args = {"-i", input, "-vframes", "1", "-f", "image2", "-vcodec", "png", "-"};
  so.stdin_null = true;
  auto proc = Process::spawn(so);
  if (!proc) return std::nullopt;
  auto out_fd = proc->take_stdout();
  auto err_fd = proc->take_stderr();
  std::string out;
  std::array<char, 65536> buf{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = out_fd.has_value(), err_open = err_fd.has_value(), timed_out = false;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_fd->get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_fd->get(), POLLIN, 0};
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      bool is_out = out_open && fds[i].fd == out_fd->get();
      if (got <= 0) {
        (is_out ? out_open : err_open) = false;
      } else if (is_out) {
        try {
          out.append(buf.data(), static_cast<std::size_t>(got));
        } catch (const std::bad_alloc&) {
          timed_out = true;  // treated as a failed run: the process goes
        }
      }
    }
  }
  if (timed_out) {
    (void)proc->kill();
    (void)proc->wait();
    return std::nullopt;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto st = proc->wait_for(std::max(left, std::chrono::milliseconds(1)));
  if (!st || !*st) {
    (void)proc->kill();
    (void)proc->wait();
    return std::nullopt;
  }
  if (!(*st)->success()) return std::nullopt;
  return out;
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
  const char* env = std::getenv("PATH");
  if (!env) return std::nullopt;
  std::string_view rest(env);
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
  auto png = run_ffmpeg(*program, *input, opts.time_limit);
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
