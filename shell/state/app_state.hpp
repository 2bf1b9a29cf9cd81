#pragma once
// The shell's one shared state: what it knows of its two local services and
// their processes, the publishing queue and running publishes, a pending
// article save, cancellation handles of long work and three process-wide
// flags. Each member has its own lock. Where a path holds two at once it
// takes `sse_listener` before `backend` and `kb_process` before `kb`.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "shell/models/publish.hpp"
#include "shell/models/user.hpp"
#include "shell/state/guarded.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

// A supervised child process; defined with the service supervision.
struct ServiceProcess;

inline constexpr std::uint16_t kDefaultBackendPort = 8910;

struct BackendInfo {
  std::optional<std::uint16_t> port;
  std::optional<std::string> auth;
  bool login = false;
  std::optional<std::string> chrome;
  std::optional<std::string> edge;
  std::optional<std::string> version;
  std::optional<UserInfo> user;
  // Bumped by every sign-in and sign-out: a user record fetched under an
  // older session is dropped instead of stored.
  std::uint64_t session = 0;
};

struct KbInfo {
  std::optional<std::string> auth;
  std::optional<std::uint16_t> port;
  std::optional<std::string> version;
  bool master_key_set = false;

  // Ready when both token and port are known.
  bool ready() const { return auth.has_value() && port.has_value(); }
};

struct QueuedPublish {
  std::string task_id;
  std::string content_type;
  std::int64_t content_id = 0;
  PublishRequestBody request;
  std::string token;
  std::uint16_t port = kDefaultBackendPort;
};

struct ServiceStatus {
  enum class Kind { Starting, Running, Failed };
  Kind kind = Kind::Starting;
  std::string reason;  // for Failed

  static ServiceStatus starting() { return {}; }
  static ServiceStatus running() { return {Kind::Running, {}}; }
  static ServiceStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
};

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Shared with the rebuild stream task, which clears it when it ends.
  std::shared_ptr<std::atomic<bool>> kb_rebuild_running = std::make_shared<std::atomic<bool>>(false);
  Guarded<std::shared_ptr<ServiceProcess>> backend_process;
  Guarded<BackendInfo> backend;
  Guarded<ServiceStatus> backend_status;
  Guarded<std::unordered_map<std::string, CancellationToken>> running_publishes;
  Guarded<std::deque<QueuedPublish>> publish_queue;
  Guarded<std::optional<CancellationToken>> sse_listener;
  Guarded<std::optional<nlohmann::json>> pending_save;
  Guarded<std::optional<std::string>> pending_save_markdown;
  Guarded<std::shared_ptr<ServiceProcess>> kb_process;
  Guarded<KbInfo> kb;
  Guarded<std::optional<CancellationToken>> sidecar_update_cancel;
  Guarded<std::optional<CancellationToken>> pandoc_install_cancel;
  std::atomic<bool> exit_started{false};
  std::atomic<bool> startup_failed{false};
};

}  // namespace velmora::shell
