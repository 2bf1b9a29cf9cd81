/*
 * Shows the main window and reports how the backend is doing, all from state in env.state that can
 * change while a command runs. The status commands therefore take a copy first and serialize that
 * copy afterwards.
 */
#include "shell/commands/commands.hpp"
#include "shell/sidecars/process.hpp"

namespace velmora::shell {

// The reply of get_daemon_status.
struct DaemonStatus {
  std::string status;
  // Filled only for "failed"; the other states leave it absent.
  std::optional<std::string> reason;
};

namespace json {
template <>
struct RecordTraits<DaemonStatus> {
  static const RecordDecl<DaemonStatus>& decl() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; the language makes this first initialization thread-safe.
    static const RecordDecl<DaemonStatus> d{
        "DaemonStatus",
        {field<&DaemonStatus::status>("status"), field<&DaemonStatus::reason>("reason", Rule::Optional)}};
    return d;
  }
};
}  // namespace json

namespace commands {

namespace {

// A failed startup or a missing window answers null like a success, so the caller cannot take null
// as proof that the window is visible.
CommandResult show_main_window(CommandEnv& env) {
  if (env.state.startup_failed.load()) return reply_null();
  if (!env.app.has_window("main")) return reply_null();
  if (auto r = env.app.show_window("main"); !r) return unexpected(AppError::window_error(r.error()));
  // The missing-program report may have begun meanwhile: hide again then.
  auto r = env.state.startup_failed.load() ? env.app.hide_window("main") : env.app.focus_window("main");
  if (!r) return unexpected(AppError::window_error(r.error()));
  return reply_null();
}

CommandResult get_daemon_status(CommandEnv& env) {
  ServiceStatus s = env.state.backend_status.get();
  DaemonStatus out;
  switch (s.kind) {
    case ServiceStatus::Kind::Starting: out.status = "starting"; break;
    case ServiceStatus::Kind::Running: out.status = "running"; break;
    case ServiceStatus::Kind::Failed:
      out.status = "failed";
      out.reason = s.reason;
      break;
  }
  return reply_value(out);
}

CommandResult get_server_status(CommandEnv& env) {
  // The four values are copied inside one access to the backend info, so they fit together.
  ServerStatus s = env.state.backend.with([](BackendInfo& b) {
    return ServerStatus{b.login, b.port, b.chrome, b.edge};
  });
  return serialize_server_status(s);
}

}  // namespace

std::vector<CommandEntry> service_commands() {
  return {
      command<&show_main_window>("show_main_window", {}),
      command<&get_daemon_status>("get_daemon_status", {}),
      command<&get_server_status>("get_server_status", {}),
  };
}

}  // namespace commands
}  // namespace velmora::shell
