#pragma once
// Supervision of the backend velmora_server: its description for the
// supervisor, its report lines into BackendInfo with the daemon:* events, and
// the names the rest of the shell calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/json/record.hpp"
#include "shell/sidecars/supervision.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/expected.hpp"
#include "velmora/common/process.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// The payload of daemon:state-changed and the answer of get_server_status.
struct ServerStatus {
  bool logged_in = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> chrome;
  std::optional<std::string> edge;
};
std::string serialize_server_status(const ServerStatus& s);

// One report line of the backend.
struct BackendReport {
  std::optional<bool> login;
  std::optional<std::string> auth;
  std::optional<std::uint16_t> port;
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<std::string> chrome;
  std::optional<std::string> edge;
  std::optional<std::string> version;
};
expected<BackendReport, std::string> read_backend_report(std::string_view line);

using BackendStartError = ServiceStartError;

// Hooks to the neighbouring units, set by the shell's start-up: the event
// listener start (run when a report line shows a signed-in user) and the
// start-up failure report for a missing program.
struct BackendHooks {
  std::function<void(platform::App&)> start_sse_listener;
  std::function<void(platform::App&, const std::string&)> report_missing_server;
};
BackendHooks& backend_hooks();

// The backend as the supervisor sees it: its environment addition
// (VELMORA_PANDOC_DIR), Running once launched, Failed or the missing-program
// report when a start fails, the daemon:* events.
const ServiceDescription& backend_service();

// A task body: the whole start of the program at `path`.
void start_backend(platform::App& app, const std::string& path);
// The launch shared with the restart. Refused (nothing to report) once the
// exit has begun.
expected<void, BackendStartError> launch_backend(platform::App& app, const std::string& path);

void read_backend_stdout(platform::App& app, Fd out);
void log_backend_stderr(Fd err);
// Clears the login and announces the state.
void emit_daemon_state(platform::App& app);
void stop_backend_process(AppState& state);
void taskkill_backend();

}  // namespace velmora::shell

namespace velmora::shell::json {
template <>
struct RecordTraits<ServerStatus> {
  static const RecordDecl<ServerStatus>& decl();
};
template <>
struct RecordTraits<BackendReport> {
  static const RecordDecl<BackendReport>& decl();
};
}  // namespace velmora::shell::json
