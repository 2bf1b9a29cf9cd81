/*
 * Launches, reads, watches and stops the child process of a ServiceDescription, calling that
 * description's hooks along the way. start_service goes through start_steps to launch_service,
 * directly for a given program or by way of relaunch_service when the program must be found. A
 * launch starts three tasks: a reader of standard output, a watcher that waits for the reader, and
 * a copier of standard error. The slot's lock covers launch, stop and close, so these do not
 * overlap for one service. Once the slot is closed, a launch ends as Refused, which is not
 * reported.
 */
#include "shell/sidecars/supervision.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/lib/tasks.hpp"
#include "shell/platform/platform.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

const ServiceTexts& backend_texts() {
  // The limit and its text are two fields for one value: stop_child waits for the first and logs
  // the second, so 3 s and "3" change together.
  static const ServiceTexts t{"velmora_server",
                              "daemon",
                              "无法获取 velmora_server 的 stdout",
                              "无法获取 velmora_server 的 stderr",
                              std::chrono::seconds(3),
                              "3",
                              "强制终止失败",
                              "服务启动失败"};
  return t;
}

const ServiceTexts& kb_texts() {
  static const ServiceTexts t{"velmora_kb",
                              "velmora_kb",
                              "无法获取 velmora_kb stdout",
                              "无法获取 velmora_kb stderr",
                              std::chrono::seconds(30),
                              "30",
                              "强制终止 velmora_kb 失败",
                              "知识库服务启动失败"};
  return t;
}

namespace {

// Runs `body` as a task; the future carries its end (a fault as an exception).
std::future<void> spawn_joinable(std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  spawn_task([done, body = std::move(body)] {
    try {
      body();
      done->set_value();
    } catch (...) {
      // Stored here, the fault reaches whoever calls get() on the future instead of escaping into
      // the task runner.
      done->set_exception(std::current_exception());
    }
  });
  return f;
}

// "task failed: <what>" for the watcher lines; empty when the task ended.
std::string describe_task_failure(std::future<void>& f) {
  try {
    // get() rethrows a stored fault and uses the future up, so this can be asked once per task.
    f.get();
    return {};
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed: unknown fault";
  }
}

LineReader capped_reader(std::string_view name, std::string_view stream, Fd fd) {
  // The callback owns copies of both names, so it does not depend on the text behind the views.
  return LineReader(std::move(fd), kMaxChildLine, [name = std::string(name), stream = std::string(stream)] {
    diag("{} {}: 丢弃超过 {} 字节的一行", name, stream, kMaxChildLine);
  });
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes; a directory or a failed stat
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool slot_closed(AppState& state, const ServiceDescription& d) {
  return (state.*d.slot).with([](ServiceSlot& s) { return s.closed; });
}

ServiceStartError spawn_error(const ServiceTexts& t, const SysError& e) {
  // ENOENT, for example, gives Missing, which can go to the `missing` hook; ENOMEM gives Failed
  // and the general report.
  bool missing = e.code == ENOENT || e.code == EACCES || e.code == EPERM;
  return {missing ? ServiceStartError::Kind::Missing : ServiceStartError::Kind::Failed,
          fmt::format("启动 {} 失败: {}", t.name, e.message)};
}

expected<Process, SysError> spawn_child(const ServiceDescription& d, const std::string& path) {
  SpawnOptions o;
  o.program = path;
  if (d.environment) o.env_add = d.environment();
  // A group of its own lets kill_group in stop_child reach the child's descendants without
  // touching the shell's group.
  o.own_process_group = true;
  return Process::spawn(o);
}

// Waits for the reader; a fault is logged and `down` runs.
void watch_reader(platform::App& app, const ServiceDescription& d, std::future<void> reader) {
  reader.wait();
  std::string failure = describe_task_failure(reader);
  if (failure.empty()) return;
  diag("{} 状态监听 task 意外退出: {}", d.texts.watcher_name, failure);
  // An ordinary end was already handled by the reader itself; this call covers a reader that
  // threw, perhaps before it got to its own `down`.
  if (d.down) d.down(app);
}

// Stops one held child: SIGTERM, a wait of the limit, then SIGKILL; what
// remains of its process group goes last.
void stop_child(const ServiceTexts& t, ServiceProcess& child) {
  (void)child.process.terminate();
  // Three outcomes: an error of the wait, a status when the child ended in time, or an empty value
  // at the limit, which alone leads to the kill.
  auto r = child.process.wait_for(t.stop_limit);
  if (!r) {
    diag("等待 {} 失败: {}", t.name, r.error().message);
  } else if (*r) {
    if (!(*r)->success()) diag("{} 以非零状态退出: {}", t.name, (*r)->describe());
  } else {
    diag("{} 未在 {} 秒内退出，强制终止", t.name, t.stop_limit_text);
    auto k = child.process.kill();
    // wait() has no limit, so it is skipped when the kill failed and the child may still be alive;
    // the kill's error goes to the same log line.
    auto w = k ? child.process.wait() : expected<ExitStatus, SysError>(unexpected(k.error()));
    if (!w) diag("{}: {}", t.kill_failed_prefix, w.error().message);
  }
  // Runs after each outcome above, since descendants can outlive a child that exited normally.
  child.process.kill_group();
}

void report_start_failure(platform::App& app, const ServiceDescription& d, const ServiceStartError& e) {
  if (e.kind == ServiceStartError::Kind::Refused) return;
  // With the hook set, the report is left to it: no log line here, no `failed`, no error event.
  if (e.kind == ServiceStartError::Kind::Missing && d.missing) {
    d.missing(app, e.text);
    return;
  }
  diag("{}: {}", d.texts.start_failed_label, e.text);
  if (d.failed) d.failed(app.state<AppState>(), e.text);
  (void)app.emit(d.error_event, message_payload(e.text));
}

}  // namespace

void copy_child_stderr(std::string_view name, Fd err) {
  LineReader r = capped_reader(name, "stderr", std::move(err));
  for (;;) {
    auto line = r.next();
    // A read error ends the copy as quietly as the end of the stream does.
    if (!line || !*line) return;
    diag("{} stderr: {}", name, **line);
  }
}

std::string message_payload(const std::string& text) {
  nlohmann::json j = {{"message", text}};
  // The library's default handler throws on invalid UTF-8, which would turn the report of one
  // failure into another.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_service_state(platform::App& app, const ServiceDescription& d, const std::string& payload) {
  if (auto r = app.emit(d.state_event, payload); !r) diag("emit {} 失败: {}", d.state_event, r.error());
}

void announce_service_fatal(platform::App& app, const ServiceDescription& d, const std::string& text) {
  (void)app.emit(d.fatal_event, message_payload(text));
  if (d.down) d.down(app);
}

void kill_stale_service_copies(const ServiceDescription& d) {
  // Without a home directory nothing is killed, and the caller goes on.
  if (auto home = home_dir()) kill_stale_copies(sidecar_program_files(d.component), *home);
}

expected<void, ServiceStartError> launch_service(platform::App& app, const ServiceDescription& d,
                                                 const std::string& path) {
  const ServiceTexts& t = d.texts;
  auto& state = app.state<AppState>();
  // Held until the return, so close_service_slot waits for a launch in flight and stop_service
  // cannot find a child whose readers_done is still unset.
  auto held = (state.*d.slot).lock();
  if (held->closed)
    return unexpected(ServiceStartError{ServiceStartError::Kind::Refused, fmt::format("{}: 应用正在退出", t.name)});
  auto proc = spawn_child(d, path);
  if (!proc) return unexpected(spawn_error(t, proc.error()));
  auto out = proc->take_stdout();
  if (!out) return unexpected(ServiceStartError{ServiceStartError::Kind::Failed, std::string(t.no_stdout)});
  auto err = proc->take_stderr();
  if (!err) return unexpected(ServiceStartError{ServiceStartError::Kind::Failed, std::string(t.no_stderr)});
  // The handle is in place before any task of the child runs: a stop that
  // comes now finds it.
  auto service = std::make_shared<ServiceProcess>(ServiceProcess{std::move(*proc), {}});
  held->child = service;
  if (d.started) d.started(state);
  auto out_fd = std::make_shared<Fd>(std::move(*out));
  auto err_fd = std::make_shared<Fd>(std::move(*err));
  // A future cannot be copied, but the std::function taken by spawn_joinable needs a copyable
  // callable; hence the shared pointer.
  auto reader = std::make_shared<std::future<void>>(
      spawn_joinable([&app, &d, out_fd] { read_service_output(app, d, std::move(*out_fd)); }));
  // The watcher ends after the reader, so this one future stands for both.
  service->readers_done = spawn_joinable([&app, &d, reader] { watch_reader(app, d, std::move(*reader)); }).share();
  spawn_task([name = t.name, err_fd] { copy_child_stderr(name, std::move(*err_fd)); });
  return {};
}

expected<void, ServiceStartError> relaunch_service(platform::App& app, const ServiceDescription& d) {
  kill_stale_service_copies(d);
  auto path = ensure_sidecars(app, d.component);
  if (!path) {
    // The slot is asked after the failure, so a search that fails during the exit counts as
    // Refused and stays unreported.
    auto kind = slot_closed(app.state<AppState>(), d) ? ServiceStartError::Kind::Refused
                                                      : ServiceStartError::Kind::Failed;
    return unexpected(ServiceStartError{kind, path.error()});
  }
  return launch_service(app, d, *path);
}

namespace {

expected<void, ServiceStartError> start_steps(platform::App& app, const ServiceDescription& d,
                                              const std::optional<std::string>& program) {
  if (!program) return relaunch_service(app, d);
  kill_stale_service_copies(d);
  // A bad path given by the caller is Missing, whereas a failed search in relaunch_service is
  // Failed and does not reach the `missing` hook.
  if (!is_regular_file(*program))
    return unexpected(ServiceStartError{ServiceStartError::Kind::Missing,
                                        fmt::format("{} 文件不存在或不可访问: {}", d.texts.name, *program)});
  return launch_service(app, d, *program);
}

}  // namespace

void start_service(platform::App& app, const ServiceDescription& d, const std::optional<std::string>& program) {
  auto started = start_steps(app, d, program);
  if (!started) report_start_failure(app, d, started.error());
}

void read_service_output(platform::App& app, const ServiceDescription& d, Fd out) {
  LineReader reader = capped_reader(d.texts.name, "stdout", std::move(out));
  for (;;) {
    auto next = reader.next();
    if (!next) {
      diag("读取 {} stdout 失败: {}", d.texts.name, next.error().message);
      break;
    }
    if (!*next) {
      diag("{} stdout 已关闭，进程可能已退出", d.texts.name);
      break;
    }
    const std::string& line = **next;
    if (trim_unicode_space(line).empty()) continue;
    // Without a `report` hook the lines are still read, so a full pipe does not block the child. A
    // false result returns past `down`.
    if (d.report && !d.report(app, line)) return;
  }
  if (d.down) d.down(app);
}

void stop_service(AppState& state, const ServiceDescription& d) {
  // Held for the whole stop, so a launch has to wait: for velmora_kb up to 30 s after SIGTERM,
  // then up to 5 s for the readers.
  auto held = (state.*d.slot).lock();
  if (held->child) {
    stop_child(d.texts, *held->child);
    // The child is gone, so its reader sees the end of its output at once.
    if (held->child->readers_done.valid()) held->child->readers_done.wait_for(std::chrono::seconds(5));
    held->child.reset();
  }
  // Runs even when no child was held; with one, it comes after that child has been stopped.
  kill_stale_service_copies(d);
  if (d.stopped) d.stopped(state);
}

void close_service_slot(Guarded<ServiceSlot>& slot) {
  // launch_service tests the flag under this same lock, so a launch is either over before the flag
  // is set or refused.
  slot.with([](ServiceSlot& s) { s.closed = true; });
}

}  // namespace velmora::shell
