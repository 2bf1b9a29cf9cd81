#include "shell/sidecars/process.hpp"

#include <sys/stat.h>

#include <chrono>
#include <exception>

#include "shell/lib/tasks.hpp"
#include "shell/platform/platform.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/utf8.hpp"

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
  // Only the object form is a report line.
  auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return unexpected(std::string("not an object"));
  return json::read_text<BackendReport>(line);
}

BackendHooks& backend_hooks() {
  static BackendHooks h;
  return h;
}

BackendStartError backend_start_error(const SysError& e) {
  BackendStartError out;
  out.kind = (e.code == ENOENT || e.code == EACCES || e.code == EPERM) ? BackendStartError::Kind::Missing
                                                                       : BackendStartError::Kind::Failed;
  out.text = fmt::format("启动 velmora_server 失败: {}", e.message);
  return out;
}

expected<Process, SysError> spawn_backend_process(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> env;
  if (auto b = bin_dir()) env = {{"VELMORA_PANDOC_DIR", *b}};
  return spawn_service(path, std::move(env));
}

namespace {

void emit_server_status(platform::App& app, const ServerStatus& s) {
  if (auto r = app.emit("daemon:state-changed", serialize_server_status(s)); !r)
    diag("emit daemon:state-changed 失败: {}", r.error());
}

ServerStatus snapshot(const BackendInfo& b) { return ServerStatus{b.login, b.port, b.chrome, b.edge}; }

std::string message_payload(const std::string& text) {
  nlohmann::json j = {{"message", text}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void emit_daemon_state(platform::App& app) {
  ServerStatus s = app.state<AppState>().backend.with([](BackendInfo& b) {
    b.login = false;
    return snapshot(b);
  });
  emit_server_status(app, s);
}

void read_backend_stdout(platform::App& app, Fd out) {
  auto& state = app.state<AppState>();
  bool ended = read_service_lines(backend_texts(), std::move(out), [&](const std::string& line) {
    auto report = read_backend_report(line);
    if (!report) return true;
    ServerStatus s = state.backend.with([&](BackendInfo& b) {
      if (report->login) b.login = *report->login;
      if (report->auth) b.auth = report->auth;
      if (report->port) b.port = report->port;
      if (report->chrome) b.chrome = report->chrome;
      if (report->edge) b.edge = report->edge;
      if (report->version) b.version = report->version;
      return snapshot(b);
    });
    emit_server_status(app, s);
    if (report->code == -1) {
      std::string text = report->msg.value_or("外部服务发生致命错误，应用即将退出");
      // The reader waits until the box is closed.
      auto closed = std::make_shared<std::promise<void>>();
      app.show_message_box(platform::MessageBox{"服务启动失败", text, platform::MessageBox::Kind::Error, "OK"},
                           [closed] { closed->set_value(); });
      closed->get_future().wait();
      (void)app.emit("daemon:fatal-error", message_payload(text));
      emit_daemon_state(app);
      app.exit(1);
      return false;
    }
    if (s.logged_in && backend_hooks().start_sse_listener) backend_hooks().start_sse_listener(app);
    return true;
  });
  if (ended) emit_daemon_state(app);
}

void watch_backend_reader(platform::App& app, std::future<void> reader) {
  watch_service_reader(backend_texts(), std::move(reader), [&app] { emit_daemon_state(app); });
}

void log_backend_stderr(Fd err) { copy_child_stderr("velmora_server", std::move(err)); }

expected<void, BackendStartError> launch_backend(platform::App& app, const std::string& path) {
  auto& state = app.state<AppState>();
  std::optional<BackendStartError> spawn_error;
  LaunchSteps steps;
  steps.spawn = [&]() -> expected<Process, std::string> {
    auto proc = spawn_backend_process(path);
    if (proc) return std::move(*proc);
    spawn_error = backend_start_error(proc.error());
    return unexpected(spawn_error->text);
  };
  steps.stored = [&state] { state.backend_status.set(ServiceStatus::running()); };
  steps.read_stdout = [&app](Fd out) { read_backend_stdout(app, std::move(out)); };
  steps.reader_fault = [&app] { emit_daemon_state(app); };
  auto launched = launch_service(state.backend_process, backend_texts(), std::move(steps));
  if (launched) return {};
  if (spawn_error) return unexpected(*spawn_error);
  auto kind = launched.error().refused ? BackendStartError::Kind::Refused : BackendStartError::Kind::Failed;
  return unexpected(BackendStartError{kind, launched.error().text});
}
void start_backend(platform::App& app, const std::string& path) {
  taskkill_backend();
  expected<void, BackendStartError> started = is_regular_file(path)
                                                  ? launch_backend(app, path)
                                                  : expected<void, BackendStartError>(unexpected(BackendStartError{
                                                        BackendStartError::Kind::Missing,
                                                        fmt::format("velmora_server 文件不存在或不可访问: {}", path)}));
  if (started) return;
  const auto& e = started.error();
  if (e.kind == BackendStartError::Kind::Refused) return;
  if (e.kind == BackendStartError::Kind::Missing) {
    if (backend_hooks().report_missing_server) backend_hooks().report_missing_server(app, e.text);
    return;
  }
  diag("服务启动失败: {}", e.text);
  app.state<AppState>().backend_status.set(ServiceStatus::failed(e.text));
  (void)app.emit("daemon:error", message_payload(e.text));
}

void stop_backend_process(AppState& state) { stop_service(state.backend_process, backend_texts(), taskkill_backend); }

void taskkill_backend() {
  if (auto home = home_dir()) kill_stale_copies(sidecar_program_files(kBackend), *home);
}

}  // namespace velmora::shell
