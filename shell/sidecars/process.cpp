/*
 * Describes the backend service to the shared supervisor and turns its report lines into shell
 * state. The functions that start, read and stop the service hand the description from
 * backend_service() to general routines, and its callbacks lead back here. A readable report is
 * merged into BackendInfo, a snapshot goes out as a state event, and then a code of -1 ends the
 * application or a signed-in state calls the listener hook. Hooks that start-up has not set are
 * skipped.
 */
#include "shell/sidecars/process.hpp"

#include <future>
#include <memory>

#include "shell/platform/platform.hpp"
#include "shell/sidecars/sidecars.hpp"

namespace velmora::shell {

namespace json {
const RecordDecl<ServerStatus>& RecordTraits<ServerStatus>::decl() {
  using S = ServerStatus;
  static const RecordDecl<S> d{"ServerStatus",
                               {field<&S::logged_in>("logged_in"), field<&S::port>("port", Rule::Optional),
                                field<&S::chrome>("chrome", Rule::Optional), field<&S::edge>("edge", Rule::Optional)}};
  return d;
}
const RecordDecl<BackendReport>& RecordTraits<BackendReport>::decl() {
  using R = BackendReport;
  // Every field is optional, so a line may carry any subset; on_report needs that to tell "not
  // mentioned" from a value.
  static const RecordDecl<R> d{
      "ParsedEvent",
      {field<&R::login>("login", Rule::Optional), field<&R::auth>("auth", Rule::Optional),
       field<&R::port>("port", Rule::Optional), field<&R::code>("code", Rule::Optional),
       field<&R::msg>("msg", Rule::Optional), field<&R::chrome>("chrome", Rule::Optional),
       field<&R::edge>("edge", Rule::Optional), field<&R::version>("version", Rule::Optional)}};
  return d;
}
}  // namespace json

std::string serialize_server_status(const ServerStatus& s) { return json::to_json_text(s); }

expected<BackendReport, std::string> read_backend_report(std::string_view line) {
  return read_report_line<BackendReport>(line);
}

BackendHooks& backend_hooks() {
  static BackendHooks h;
  return h;
}

namespace {

// auth and version stay behind in BackendInfo, so the announced payload does not carry them.
ServerStatus snapshot(const BackendInfo& b) { return ServerStatus{b.login, b.port, b.chrome, b.edge}; }

// The fatal report (code -1): the box, which the reader waits to be closed,
// then the fatal event, the cleared login and the exit.
void fatal_exit(platform::App& app, const std::string& text) {
  // The callback and this function share the promise, so it lives until both have let go of it.
  auto closed = std::make_shared<std::promise<void>>();
  app.show_message_box(platform::MessageBox{"服务启动失败", text, platform::MessageBox::Kind::Error, "OK"},
                       [closed] { closed->set_value(); });
  // Blocks the calling thread, so this must not run on the thread that has to deliver the
  // callback.
  closed->get_future().wait();
  announce_service_fatal(app, backend_service(), text);
  app.exit(1);
}

bool on_report(platform::App& app, const std::string& line) {
  auto report = read_backend_report(line);
  if (!report) return true;
  // Merging and copying happen in one call, so the snapshot matches this merge. A line with just a
  // port changes the port and leaves the login as it was.
  ServerStatus s = app.state<AppState>().backend.with([&](BackendInfo& b) {
    if (report->login) b.login = *report->login;
    if (report->auth) b.auth = report->auth;
    if (report->port) b.port = report->port;
    if (report->chrome) b.chrome = report->chrome;
    if (report->edge) b.edge = report->edge;
    if (report->version) b.version = report->version;
    return snapshot(b);
  });
  emit_service_state(app, backend_service(), serialize_server_status(s));
  // A line without a code compares unequal to -1 and is not fatal. The state event above has gone
  // out by then in either case.
  if (report->code == -1) {
    fatal_exit(app, report->msg.value_or("外部服务发生致命错误，应用即将退出"));
    return false;
  }
  // This tests the merged login, not the line's own: a later line with just a port calls the hook
  // again while the user is signed in.
  if (s.logged_in && backend_hooks().start_sse_listener) backend_hooks().start_sse_listener(app);
  return true;
}

Environment environment() {
  if (auto b = bin_dir()) return {{"VELMORA_PANDOC_DIR", *b}};
  return {};
}

}  // namespace

const ServiceDescription& backend_service() {
  static const ServiceDescription d{
      .component = kBackend,
      .texts = backend_texts(),
      .slot = &AppState::backend_process,
      .state_event = "daemon:state-changed",
      .error_event = "daemon:error",
      .fatal_event = "daemon:fatal-error",
      .environment = environment,
      .started = [](AppState& st) { st.backend_status.set(ServiceStatus::running()); },
      .report = on_report,
      .down = emit_daemon_state,
      .missing =
          [](platform::App& app, const std::string& text) {
            if (auto& report = backend_hooks().report_missing_server) report(app, text);
          },
      .failed = [](AppState& st, const std::string& text) { st.backend_status.set(ServiceStatus::failed(text)); },
  };
  return d;
}

// Only the login is cleared; port, chrome and edge keep their last reported values in the
// announced state.
void emit_daemon_state(platform::App& app) {
  ServerStatus s = app.state<AppState>().backend.with([](BackendInfo& b) {
    b.login = false;
    return snapshot(b);
  });
  emit_service_state(app, backend_service(), serialize_server_status(s));
}

void start_backend(platform::App& app, const std::string& path) { start_service(app, backend_service(), path); }

expected<void, BackendStartError> launch_backend(platform::App& app, const std::string& path) {
  return launch_service(app, backend_service(), path);
}

void read_backend_stdout(platform::App& app, Fd out) { read_service_output(app, backend_service(), std::move(out)); }

void log_backend_stderr(Fd err) { copy_child_stderr(backend_texts().name, std::move(err)); }

void stop_backend_process(AppState& state) { stop_service(state, backend_service()); }

void taskkill_backend() { kill_stale_service_copies(backend_service()); }

}  // namespace velmora::shell
