#pragma once
// One file downloaded from the release server into a path, streamed chunk by
// chunk, with progress events on each change of the whole percent, a cancel,
// a limit on each wait for a chunk, and the file removed on any failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/lib/app_error.hpp"
#include "velmora/common/cancellation.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// A GET of the release server: the environment's proxy, up to 10 redirects.
HttpRequest release_request(const std::string& url, std::chrono::milliseconds connect_timeout);

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30000};
  // No chunk within this long: "下载超时：连接长时间无响应".
  std::chrono::milliseconds read_limit{60000};
  // Bound of a download whose size is not declared.
  std::uint64_t ceiling = std::uint64_t{4} << 30;
  // Sees every chunk once it is written, with the total known so far (a
  // digest computed on the way, progress of another form).
  std::function<void(std::string_view chunk, std::optional<std::uint64_t> total)> on_chunk;
};

// An empty `event` emits no progress events. With a declared size, a body of another length (announced or received)
// fails with "文件校验失败：大小不匹配，下载可能已损坏".
AppResult<void> download_with_progress(platform::App& app, std::string_view name, const std::string& url,
                                       const std::string& dest, std::optional<std::uint64_t> expected_size,
                                       const CancellationToken& cancel, std::string_view event,
                                       const DownloadLimits& limits = {});

inline constexpr std::string_view kSizeMismatchText = "文件校验失败：大小不匹配，下载可能已损坏";

// "已取消更新" once `cancel` has fired (the wait that failed ended at the
// cancel), otherwise `failure`.
AppError unless_cancelled(const CancellationToken& cancel, AppError failure);

}  // namespace velmora::shell
