#pragma once
// The shell's one shared state: what it knows of its two local services and
// their processes, the publish scheduler, a pending
// article save, cancellation handles of long work and three process-wide
// flags. Each member has its own lock. Where a path holds two at once it
// takes `sse_listener` before `backend` and `kb_process` before `kb`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/models/user.hpp"
#include "shell/state/guarded.hpp"
#include "shell/state/publish_scheduler.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

// A supervised child process; defined with the service supervision.
struct ServiceProcess;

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
  // The running publish and the waiting ones.
  PublishScheduler publishes;
  // The token of the registered event listener.
  Guarded<std::optional<CancellationToken>> sse_listener;
  // Held by the event listener while its connection is open: at most one
  // connection to the backend's event stream at a time.
  std::mutex sse_connection;
  // Event-listener and publish tasks still running (they use the app).
  std::atomic<int> stream_tasks{0};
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
