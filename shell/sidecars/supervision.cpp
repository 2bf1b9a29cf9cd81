#include "shell/sidecars/supervision.hpp"

#include <exception>

#include "shell/lib/tasks.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

const ServiceTexts& backend_texts() {
  static const ServiceTexts t{"velmora_server",
                              "daemon",
                              "无法获取 velmora_server 的 stdout",
                              "无法获取 velmora_server 的 stderr",
                              std::chrono::seconds(3),
                              "3",
                              "强制终止失败"};
  return t;
}

const ServiceTexts& kb_texts() {
  static const ServiceTexts t{"velmora_kb",
                              "velmora_kb",
                              "无法获取 velmora_kb stdout",
                              "无法获取 velmora_kb stderr",
                              std::chrono::seconds(30),
                              "30",
                              "强制终止 velmora_kb 失败"};
  return t;
}

std::future<void> spawn_joinable(std::function<void()> body) {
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
    f.get();
    return {};
  } catch (const std::exception& e) {
    return fmt::format("task failed: {}", e.what());
  } catch (...) {
    return "task failed: unknown fault";
  }
}

namespace {

LineReader capped_reader(std::string_view name, std::string_view stream, Fd fd) {
  return LineReader(std::move(fd), kMaxChildLine, [name = std::string(name), stream = std::string(stream)] {
    diag("{} {}: 丢弃超过 {} 字节的一行", name, stream, kMaxChildLine);
  });
}

}  // namespace

void copy_child_stderr(std::string_view name, Fd err) {
  LineReader r = capped_reader(name, "stderr", std::move(err));
  for (;;) {
    auto line = r.next();
    if (!line || !*line) return;
    diag("{} stderr: {}", name, **line);
  }
}

expected<Process, SysError> spawn_service(const std::string& path,
                                          std::vector<std::pair<std::string, std::string>> env_add) {
  SpawnOptions o;
  o.program = path;
  o.env_add = std::move(env_add);
  o.own_process_group = true;
  return Process::spawn(o);
}

expected<void, LaunchError> launch_service(Guarded<ServiceSlot>& slot, const ServiceTexts& t, LaunchSteps steps) {
  auto held = slot.lock();
  if (held->closed) return unexpected(LaunchError{true, fmt::format("{}: 应用正在退出", t.name)});
  auto proc = steps.spawn();
  if (!proc) return unexpected(LaunchError{false, proc.error()});
  auto out = proc->take_stdout();
  if (!out) return unexpected(LaunchError{false, std::string(t.no_stdout)});
  auto err = proc->take_stderr();
  if (!err) return unexpected(LaunchError{false, std::string(t.no_stderr)});
  // The handle is in place before any task of the child runs: a stop that
  // comes now finds it.
  auto service = std::make_shared<ServiceProcess>(ServiceProcess{std::move(*proc), {}});
  held->child = service;
  if (steps.stored) steps.stored();
  auto out_fd = std::make_shared<Fd>(std::move(*out));
  auto err_fd = std::make_shared<Fd>(std::move(*err));
  auto reader = std::make_shared<std::future<void>>(
      spawn_joinable([read = std::move(steps.read_stdout), out_fd] { read(std::move(*out_fd)); }));
  service->readers_done = spawn_joinable([&t, reader, fault = std::move(steps.reader_fault)] {
                            watch_service_reader(t, std::move(*reader), fault);
                          }).share();
  spawn_task([name = t.name, err_fd] { copy_child_stderr(name, std::move(*err_fd)); });
  return {};
}

bool read_service_lines(const ServiceTexts& t, Fd out, const std::function<bool(const std::string&)>& on_line) {
  LineReader reader = capped_reader(t.name, "stdout", std::move(out));
  for (;;) {
    auto next = reader.next();
    if (!next) {
      diag("读取 {} stdout 失败: {}", t.name, next.error().message);
      return true;
    }
    if (!*next) {
      diag("{} stdout 已关闭，进程可能已退出", t.name);
      return true;
    }
    const std::string& line = **next;
    if (trim_unicode_space(line).empty()) continue;
    if (!on_line(line)) return false;
  }
}

void watch_service_reader(const ServiceTexts& t, std::future<void> reader, const std::function<void()>& on_fault) {
  reader.wait();
  std::string failure = describe_task_failure(reader);
  if (failure.empty()) return;
  diag("{} 状态监听 task 意外退出: {}", t.watcher_name, failure);
  if (on_fault) on_fault();
}

namespace {

// Stops one held child: SIGTERM, a wait of the limit, then SIGKILL; what
// remains of its process group goes last.
void stop_child(const ServiceTexts& t, ServiceProcess& child) {
  (void)child.process.terminate();
  auto r = child.process.wait_for(t.stop_limit);
  if (!r) {
    diag("等待 {} 失败: {}", t.name, r.error().message);
  } else if (*r) {
    if (!(*r)->success()) diag("{} 以非零状态退出: {}", t.name, (*r)->describe());
  } else {
    diag("{} 未在 {} 秒内退出，强制终止", t.name, t.stop_limit_text);
    auto k = child.process.kill();
    auto w = k ? child.process.wait() : expected<ExitStatus, SysError>(unexpected(k.error()));
    if (!w) diag("{}: {}", t.kill_failed_prefix, w.error().message);
  }
  child.process.kill_group();
}

}  // namespace

void stop_service(Guarded<ServiceSlot>& slot, const ServiceTexts& t, const std::function<void()>& while_held) {
  auto held = slot.lock();
  if (held->child) {
    stop_child(t, *held->child);
    // The child is gone, so its reader sees the end of its output at once.
    if (held->child->readers_done.valid()) held->child->readers_done.wait_for(std::chrono::seconds(5));
    held->child.reset();
  }
  while_held();
}

void close_service_slot(Guarded<ServiceSlot>& slot) {
  slot.with([](ServiceSlot& s) { s.closed = true; });
}

}  // namespace velmora::shell
