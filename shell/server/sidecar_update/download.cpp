/*
 * Streams a GET from the release server into a file and reports progress as events. The head
 * callback settles the total length and opens the file, the body callback writes chunks and counts
 * bytes, and both share one failure slot. Once the request returns, a transport error is turned
 * into a text, the byte count is compared with the declared size, and the file is synced and
 * closed. If a failure is set by then, the destination is unlinked instead of being left half
 * written.
 */
#include "shell/server/sidecar_update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "shell/models/update.hpp"
#include "shell/platform/platform.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/process.hpp"

namespace velmora::shell {

namespace {

std::string sys_text(int err) { return SysError::from_errno(err).message; }

// ::write may take fewer bytes than offered, so the written part is cut off and the rest is tried
// again; EINTR just repeats the call. errno is copied at once, before later calls can change it.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

AppError unless_cancelled(const CancellationToken& cancel, AppError failure) {
  return cancel.is_cancelled() ? AppError::message("已取消更新") : std::move(failure);
}

HttpRequest release_request(const std::string& url, std::chrono::milliseconds connect_timeout) {
  HttpRequest req;
  req.url = url;
  req.connect_timeout = connect_timeout;
  req.follow_redirects = true;
  req.max_redirects = 10;
  req.environment_proxy = true;
  return req;
}

AppResult<void> download_with_progress(platform::App& app, std::string_view name, const std::string& url,
                                       const std::string& dest, std::optional<std::uint64_t> expected_size,
                                       const CancellationToken& cancel, std::string_view event,
                                       const DownloadLimits& limits) {
  Fd file;
  std::optional<AppError> failure;
  bool head_seen = false;
  std::optional<std::uint64_t> total;
  std::uint64_t downloaded = 0;
  std::uint32_t last_percent = 0;
  // The first failure is kept, so a later one cannot hide the cause. It returns false so that the
  // body callback can record a failure and abort the transfer in one statement.
  auto fail = [&](std::string text) {
    if (!failure) failure = AppError::message(std::move(text));
    return false;
  };

  HttpRequest req = release_request(url, limits.connect_timeout);
  req.idle_timeout = limits.read_limit;
  req.cancel = cancel;
  // A failure found here is kept and the body's first chunk aborts the transfer.
  req.on_head = [&](const HttpResponse& head) {
    head_seen = true;
    if (failure) return true;
    if (head.status < 200 || head.status > 299) {
      fail("下载失败: HTTP " + http_status_text(head.status));
      return true;
    }
    // A missing or unparsable length is no failure: total stays empty and falls back to the
    // declared size below.
    if (auto len = head.header("content-length"); !len.empty()) {
      try {
        total = std::stoull(len);
      } catch (...) {
      }
    }
    if (expected_size && total && *total != *expected_size) {
      fail(std::string(kSizeMismatchText));
      return true;
    }
    if (!total) total = expected_size;
    if (auto parent = std::filesystem::path(dest).parent_path(); !parent.empty()) {
      if (auto r = make_dirs(parent.string(), 0755); !r) {
        fail("创建暂存目录失败: " + r.error());
        return true;
      }
    }
    file = Fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) fail("创建暂存文件失败: " + sys_text(errno));
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (failure) return false;
    // Checked before the write, so the file does not grow past the bound. With 1000 bytes expected
    // and 900 written, a chunk of 101 fails and none of it reaches the disk.
    std::uint64_t bound = expected_size ? *expected_size : limits.ceiling;
    if (downloaded + chunk.size() > bound)
      return fail(expected_size ? std::string(kSizeMismatchText) : "下载中断: response body too large");
    int err = 0;
    if (!write_all(file.get(), chunk, err)) return fail("写入暂存文件失败: " + sys_text(err));
    if (limits.on_chunk) limits.on_chunk(chunk, total);
    downloaded += chunk.size();
    std::uint32_t percent = 0;
    // Rounded down: 75 of 200 bytes is 37.5 and reports 37. Without a known total the percent
    // stays 0, equal to last_percent, so no event is sent.
    if (total && *total > 0)
      percent = static_cast<std::uint32_t>(
          std::min(100.0, std::floor(static_cast<double>(downloaded) * 100.0 / static_cast<double>(*total))));
    if (percent != last_percent && !event.empty()) {
      last_percent = percent;
      (void)app.emit(event, json::to_json_text(SidecarDownloadProgress{std::string(name), downloaded, total, percent}));
    }
    return true;
  };

  auto res = http_request(req);
  if (!failure) {
    if (!res) {
      const HttpError& e = res.error();
      if (e.kind == HttpError::Kind::Cancelled) fail("已取消更新");
      else if (!head_seen) fail("下载失败: " + e.message);
      else if (e.kind == HttpError::Kind::Timeout) fail("下载超时：连接长时间无响应");
      else fail("下载中断: " + e.message);
    } else if (!head_seen) {
      // An empty body: the head was never handed over.
      req.on_head(*res);
    }
  }
  // Catches a body that ended short; one that is too long was already stopped in on_body.
  if (!failure && expected_size && downloaded != *expected_size) fail(std::string(kSizeMismatchText));
  if (!failure) {
    (void)::fsync(file.get());  // a failed sync is ignored
    // release() gives up ownership first, so the Fd destructor does not close the same descriptor
    // again. close can report a delayed write error, hence the check.
    if (::close(file.release()) != 0) fail("刷新暂存文件失败: " + sys_text(errno));
  }
  if (failure) {
    file.reset();
    ::unlink(dest.c_str());
    return unexpected(*failure);
  }
  return {};
}

}  // namespace velmora::shell
