/*
 * Runs the velmora_server child: starts it, turns its stdout into shared state and events, and
 * stops it. start_backend clears stale copies and launches the program; one task then reads report
 * lines from stdout, a second waits for that reader to end, and a third logs stderr. Each report
 * is merged into AppState's backend under its lock, and the snapshot taken there is what the
 * daemon:state-changed event carries. The process itself sits in a guarded slot, which
 * stop_backend_process empties.
 */
#include "shell/server/process.hpp"

#include <sys/stat.h>

#include <chrono>
#include <exception>

#include "shell/lib/tasks.hpp"
#include "shell/platform/platform.hpp"
#include "shell/server/diag.hpp"
#include "shell/server/sidecars.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace json {
const RecordDecl<ServerStatus>& RecordTraits<ServerStatus>::decl() {
  using S = ServerStatus;
  static const RecordDecl<S> d{"ServerStatus",
                               {field<&S::logged_in>("logged_in"), field<&S::port>("port", Rule::Optional),
                                field<&S::chrome>("chrome", Rule::Optional),
                                field<&S::edge>("edge", Rule::Optional)}};
  return d;
}
const RecordDecl<BackendReport>& RecordTraits<BackendReport>::decl() {
  using R = BackendReport;
  // Each field is optional because a report carries just what changed; read_backend_stdout merges
  // the fields that are present and keeps the rest.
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
  // The test is on the first character that is not blank, so plain log text is turned away before
  // the JSON reader sees it.
  if (first == std::string_view::npos || line[first] != '{') return unexpected(std::string("not an object"));
  return json::read_text<BackendReport>(line);
}

BackendHooks& backend_hooks() {
  // One set of hooks serves the whole process, handed out by reference so that it can be filled
  // in. Nothing here locks it, so fill it before the backend starts; the callers below skip a hook
  // that is empty.
  static BackendHooks h;
  return h;
}

BackendStartError backend_start_error(const SysError& e) {
  BackendStartError out;
  // A program that may not be executed is treated like one that is absent, so start_backend sends
  // both to the missing-server hook.
  out.kind = (e.code == ENOENT || e.code == EACCES || e.code == EPERM) ? BackendStartError::Kind::Missing
                                                                       : BackendStartError::Kind::Failed;
  out.text = fmt::format("启动 velmora_server 失败: {}", e.message);
  return out;
}

std::future<void> spawn_joinable(std::function<void()> body) {
  // The promise is shared so that the task's closure stays copyable. An exception from the body is
  // stored in the future instead of escaping the task, and describe_task_failure reads it there.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  spawn_task([done, body = std::move(body)] {
    try {
      body();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return f;
}

std::string describe_task_failure(std::future<void>& f) {
  try {
    // get uses the future up, so this can be called once per future. An empty result means the
    // task ended normally.
    f.get();
    return {};
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed: unknown fault";
  }
}

void copy_child_stderr(std::string_view name, Fd err) {
  LineReader r(std::move(err));
  for (;;) {
    auto line = r.next();
    // A read error and the end of the stream both end the copy quietly.
    if (!line || !*line) return;
    diag("{} stderr: {}", name, **line);
  }
}

expected<Process, SysError> spawn_backend_process(const std::string& path) {
  SpawnOptions o;
  o.program = path;
  if (auto b = bin_dir()) o.env_add = {{"VELMORA_PANDOC_DIR", *b}};
  return Process::spawn(o);
}

namespace {

void emit_server_status(platform::App& app, const ServerStatus& s) {
  if (auto r = app.emit("daemon:state-changed", serialize_server_status(s)); !r)
    diag("emit daemon:state-changed 失败: {}", r.error());
}

ServerStatus snapshot(const BackendInfo& b) { return ServerStatus{b.login, b.port, b.chrome, b.edge}; }

std::string message_payload(const std::string& text) {
  nlohmann::json j = {{"message", text}};
  // The text can come from the child, and dump would throw on invalid UTF-8 by default; with
  // replace, bad bytes become replacement characters.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void emit_daemon_state(platform::App& app) {
  ServerStatus s = app.state<AppState>().backend.with([](BackendInfo& b) {
    // Only the login is dropped; port, browsers and the rest keep their last reported values.
    b.login = false;
    return snapshot(b);
  });
  emit_server_status(app, s);
}

void read_backend_stdout(platform::App& app, Fd out) {
  auto& state = app.state<AppState>();
  LineReader reader(std::move(out));
  for (;;) {
    auto next = reader.next();
    // The outer result reports a read error, the inner one the end of the stream. Both leave the
    // loop and reach the final emit_daemon_state.
    if (!next) {
      diag("读取 velmora_server stdout 失败: {}", next.error().message);
      break;
    }
    if (!*next) {
      diag("velmora_server stdout 已关闭，进程可能已退出");
      break;
    }
    const std::string& line = **next;
    if (trim_unicode_space(line).empty()) continue;
    auto report = read_backend_report(line);
    if (!report) continue;
    ServerStatus s = state.backend.with([&](BackendInfo& b) {
      // With a known port, a report of {"login":true} sets the login and leaves that port as it
      // was.
      if (report->login) b.login = *report->login;
      if (report->auth) b.auth = report->auth;
      if (report->port) b.port = report->port;
      if (report->chrome) b.chrome = report->chrome;
      if (report->edge) b.edge = report->edge;
      if (report->version) b.version = report->version;
      return snapshot(b);
    });
    emit_server_status(app, s);
    // An absent code never equals -1, so ordinary reports pass by.
    if (report->code == -1) {
      std::string text = report->msg.value_or("外部服务发生致命错误，应用即将退出");
      // The reader waits until the box is closed.
      auto closed = std::make_shared<std::promise<void>>();
      app.show_message_box(platform::MessageBox{"服务启动失败", text, platform::MessageBox::Kind::Error, "OK"},
                           [closed] { closed->set_value(); });
      // There is no time limit, so the box's callback has to run for the shell to get as far as
      // exiting.
      closed->get_future().wait();
      (void)app.emit("daemon:fatal-error", message_payload(text));
      emit_daemon_state(app);
      app.exit(1);
      return;
    }
    // This runs for each report that leaves the login true, not just the first, so the hook has to
    // cope with repeated calls.
    if (s.logged_in && backend_hooks().start_sse_listener) backend_hooks().start_sse_listener(app);
  }
  emit_daemon_state(app);
}

void watch_backend_reader(platform::App& app, std::future<void> reader) {
  reader.wait();
  std::string failure = describe_task_failure(reader);
  // A reader that ended normally has already sent the logged-out state; only one that threw still
  // needs it sent.
  if (failure.empty()) return;
  diag("daemon 状态监听 task 意外退出: {}", failure);
  emit_daemon_state(app);
}

void log_backend_stderr(Fd err) { copy_child_stderr("velmora_server", std::move(err)); }

expected<void, BackendStartError> launch_backend(platform::App& app, const std::string& path) {
  auto& state = app.state<AppState>();
  auto proc = spawn_backend_process(path);
  if (!proc) return unexpected(backend_start_error(proc.error()));
  // The pipes are taken out before the process moves into its slot, because the reader tasks own
  // them from then on.
  auto out = proc->take_stdout();
  if (!out) return unexpected(BackendStartError{BackendStartError::Kind::Failed, "无法获取 velmora_server 的 stdout"});
  auto err = proc->take_stderr();
  if (!err) return unexpected(BackendStartError{BackendStartError::Kind::Failed, "无法获取 velmora_server 的 stderr"});
  state.backend_process.set(std::make_shared<ServiceProcess>(ServiceProcess{std::move(*proc)}));
  state.backend_status.set(ServiceStatus::running());
  auto out_fd = std::make_shared<Fd>(std::move(*out));
  // stderr needs its own task: if nobody drained it, a full pipe would block the child.
  auto err_fd = std::make_shared<Fd>(std::move(*err));
  auto reader = std::make_shared<std::future<void>>(
      spawn_joinable([&app, out_fd] { read_backend_stdout(app, std::move(*out_fd)); }));
  spawn_task([&app, reader] { watch_backend_reader(app, std::move(*reader)); });
  spawn_task([err_fd] { log_backend_stderr(std::move(*err_fd)); });
  return {};
}

void start_backend(platform::App& app, const std::string& path) {
  // Copies left from an earlier run go first, even when the new path turns out to be missing.
  taskkill_backend();
  expected<void, BackendStartError> started =
      is_regular_file(path)
          ? launch_backend(app, path)
          : expected<void, BackendStartError>(unexpected(BackendStartError{
                BackendStartError::Kind::Missing, fmt::format("velmora_server 文件不存在或不可访问: {}", path)}));
  if (started) return;
  const auto& e = started.error();
  // A missing program goes to the hook alone; backend_status and daemon:error are used for the
  // other failures.
  if (e.kind == BackendStartError::Kind::Missing) {
    if (backend_hooks().report_missing_server) backend_hooks().report_missing_server(app, e.text);
    return;
  }
  diag("服务启动失败: {}", e.text);
  app.state<AppState>().backend_status.set(ServiceStatus::failed(e.text));
  (void)app.emit("daemon:error", message_payload(e.text));
}

namespace {

// Stops one held child: SIGTERM, a wait of `limit`, then SIGKILL.
void stop_child(std::string_view name, ServiceProcess& child, std::chrono::seconds limit, std::string_view limit_text,
                std::string_view kill_failed_prefix) {
  (void)child.process.terminate();
  // Three outcomes follow: an error from the wait, an exit status, or an empty value when the
  // limit has passed.
  auto r = child.process.wait_for(limit);
  if (!r) {
    diag("等待 {} 失败: {}", name, r.error().message);
    return;
  }
  if (*r) {
    if (!(*r)->success()) diag("{} 以非零状态退出: {}", name, (*r)->describe());
    return;
  }
  diag("{} 未在 {} 秒内退出，强制终止", name, limit_text);
  auto k = child.process.kill();
  // Waiting after SIGKILL reaps the child so that no zombie stays behind. A failed kill skips the
  // wait, and its error goes through the same log line.
  auto w = k ? child.process.wait() : expected<ExitStatus, SysError>(unexpected(k.error()));
  if (!w) diag("{}: {}", kill_failed_prefix, w.error().message);
}

}  // namespace

void stop_process_slot(Guarded<std::shared_ptr<ServiceProcess>>& slot, std::string_view name,
                       std::chrono::seconds limit, std::string_view limit_text, std::string_view kill_failed_prefix,
                       const std::function<void()>& while_held) {
  // The lock is held until while_held returns, so the slot cannot be refilled between the stop and
  // the clean-up. while_held also runs when the slot was empty, which is how stop_backend_process
  // removes copies it never held.
  auto held = slot.lock();
  if (*held) {
    stop_child(name, **held, limit, limit_text, kill_failed_prefix);
    held->reset();
  }
  while_held();
}

void stop_backend_process(AppState& state) {
  stop_process_slot(state.backend_process, "velmora_server", std::chrono::seconds(3), "3", "强制终止失败",
                    [] { taskkill_backend(); });
}

void taskkill_backend() {
  if (auto home = home_dir()) kill_stale_copies(sidecar_program_files(kBackend), *home);
}

}  // namespace velmora::shell
