/*
 * Takes the shell from registering its shared state to the end of the process. run_shell puts the
 * shared objects into the app and then runs the loop; its set-up step shows the tray and the
 * window and holds the services back until the page has loaded. The other functions look these
 * objects up in the app by type, so registration has to come first. Stopping can begin in
 * stop_all_and_exit or in on_run_event, and the `exit_started` flag in AppState lets just one of
 * them do it.
 */
#include "shell/app/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "shell/app/tray.hpp"
#include "shell/lib/notifications.hpp"
#include "shell/lib/outside_addresses.hpp"
#include "shell/lib/settings.hpp"
#include "shell/lib/tasks.hpp"
#include "shell/models/json/json_writer.hpp"
#include "shell/sidecars/supervision.hpp"
#include "shell/update/app_update.hpp"
#include "velmora/common/diag.hpp"

namespace velmora::shell {

namespace {

ShellServices& services(platform::App& app) { return app.state<ShellServices>(); }

// Skips destructors and exit handlers. The set-up hook calls it only before the start-up tasks are
// scheduled, so none of those is cut off.
[[noreturn]] void fatal(const std::string& text) {
  diag("velmora: {}", text);
  std::_Exit(1);
}

// The longest the start-up tasks wait for the main page to load.
constexpr auto kStartupTasksLimit = std::chrono::seconds(2);

// How long the end of the process waits for tasks still running.
constexpr auto kTaskDrainLimit = std::chrono::seconds(10);

// Both slots are closed before the first stop call: that call can block until its child has ended,
// and the other service could otherwise be launched meanwhile.
void stop_services(platform::App& app) {
  auto& s = services(app);
  auto& state = app.state<AppState>();
  // From here on nothing is launched; a launch in flight is waited for and
  // then stopped with the rest.
  close_service_slot(state.backend_process);
  close_service_slot(state.kb_process);
  if (s.stop_backend) s.stop_backend(state);
  if (s.stop_kb) s.stop_kb(state);
}

// Before any service stops: the waiting publishes are cancelled front to
// back, the running one silently, and nothing starts afterwards.
void close_publishing(platform::App& app) {
  for (const auto& id : app.state<AppState>().publishes.close())
    (void)app.emit("publish:cancelled", "{\"taskId\":" + json::quote(id) + "}");
}

}  // namespace

void end_process(int code) {
  if (!wait_for_tasks(kTaskDrainLimit)) diag("退出时仍有任务未结束，强制结束进程");
  // `_Exit` need not flush open streams, so buffered output could be lost without this.
  std::fflush(nullptr);
  // Static objects are not torn down under tasks that might still run.
  std::_Exit(code);
}

int run_shell(platform::App& app, ShellServices svc, std::function<void(platform::App&)> after_setup) {
  app.manage(std::make_shared<AppState>());
  // These two are registered only when absent, so a caller can put its own instance in beforehand.
  if (!app.find_state<OutsideAddresses>()) app.manage(std::make_shared<OutsideAddresses>(built_in_outside_addresses()));
  if (!app.find_state<AppUpdater>()) app.manage(std::make_shared<AppUpdater>());
  app.manage(std::make_shared<ShellServices>(std::move(svc)));
  app.on_second_instance([](platform::App& a, std::vector<std::string> args) { on_second_instance(a, args); });
  app.on_window_event(on_window_event);
  // With no dispatcher installed this returns false, the same answer as for an unknown command.
  app.set_invoke_handler([&app](platform::Invocation& inv) {
    auto& d = services(app).dispatch;
    return d && d(app, inv);
  });
  app.on_run_event(on_run_event);
  // `after_setup` runs even when setup_app gave up early over a missing backend; the headless
  // driver starts its input reader there.
  return app.run([after_setup = std::move(after_setup)](platform::App& a) {
    setup_app(a);
    if (after_setup) after_setup(a);
  });
}

void setup_app(platform::App& app) {
  auto& s = services(app);
  std::string backend_path;
  // Without this hook `backend_path` stays empty, and startup_tasks then leaves the backend out.
  if (s.ensure_backend) {
    auto found = s.ensure_backend(app);
    if (!found) {
      // Returning here skips the tray, the window and every start-up task; what remains is the
      // message box, whose button ends the app.
      report_missing_server(app, found.error());
      return;
    }
    backend_path = std::move(*found);
  }
  platform::trace_startup("backend found");
  if (auto tray = create_tray(app); !tray) fatal("设置失败: " + tray.error());
  platform::trace_startup("tray created");
  if (s.locate_pandoc) s.locate_pandoc(app);
  if (app.has_window("main")) {
    if (auto shown = app.show_window("main"); !shown) fatal("显示主窗口失败: " + shown.error());
    platform::trace_startup("main shown");
  }
  // The services and the update checks start once the page has loaded (at
  // the latest after kStartupTasksLimit): their start-up would otherwise
  // take the processor from the page's first paint.
  auto tasks = std::make_shared<std::vector<StartupTask>>(startup_tasks(app, backend_path));
  // Each `run` is moved out of the shared vector, so this callback is good for one call.
  app.after_main_page_loaded(kStartupTasksLimit, [tasks] {
    for (auto& task : *tasks) spawn_task(std::move(task.run));
  });
}

// The closures copy the hook and the path, so they depend on neither argument storage nor the
// ShellServices object. They keep a bare pointer to the app, which must outlive them.
std::vector<StartupTask> startup_tasks(platform::App& app, const std::string& backend_path) {
  auto& s = services(app);
  platform::App* a = &app;
  std::vector<StartupTask> out;
  if (s.start_backend && !backend_path.empty())
    out.push_back({"start_backend", [a, backend_path, start = s.start_backend] { start(*a, backend_path); }});
  if (s.start_kb) out.push_back({"start_kb", [a, start = s.start_kb] { start(*a); }});
  if (s.startup_update_check)
    out.push_back({"startup_update_check", [a, check = s.startup_update_check] { check(*a); }});
  if (s.daily_update_check) out.push_back({"daily_update_check", [a, check = s.daily_update_check] { check(*a); }});
  return out;
}

void report_missing_server(platform::App& app, const std::string& reason) {
  diag("velmora_server 启动前检查失败: {}", reason);
  // `exchange` returns the old value, so the first caller shows the box and later ones only log.
  // The flag also keeps show_main and bring_main_to_front from bringing the window back.
  if (app.state<AppState>().startup_failed.exchange(true)) return;
  if (app.has_window("main")) (void)app.hide_window("main");
  platform::MessageBox box;
  box.kind = platform::MessageBox::Kind::Error;
  box.title = "Velmora 启动失败";
  box.button = "退出软件";
  box.text =
      "检测到核心服务组件 velmora_server 缺失，Velmora 无法启动。\n\n"
      "请将 Velmora 安装目录和 ~/.Velmora 添加到杀毒软件白名单，然后重新安装应用。";
  platform::App* a = &app;
  app.show_message_box(std::move(box), [a] { a->exit(1); });
}

void on_second_instance(platform::App& app, const std::vector<std::string>&) { bring_main_to_front(app); }

void on_window_event(platform::App& app, platform::WindowEvent& ev) {
  using K = platform::WindowEvent::Kind;
  if (ev.kind == K::CloseRequested && ev.label == "main") {
    // The close is refused in both cases: the window is either hidden or left to the exit task.
    ev.prevent_close();
    if (!close_to_tray(app)) {
      platform::App* a = &app;
      // Stopping waits for child processes to end, so it runs as a task rather than inside the
      // event handler.
      spawn_task([a] { stop_all_and_exit(*a); });
      return;
    }
    hide_main(app);
    return;
  }
  // The label is matched by prefix, so "article-editor-2" would also take the save window with it.
  if (ev.kind == K::Destroyed && ev.label.starts_with("article-editor") && app.has_window("save-article"))
    (void)app.close_window("save-article");
}

void on_run_event(platform::App& app, platform::RunEvent& ev) {
  if (ev.kind != platform::RunEvent::Kind::Exit) return;
  // Already true when stop_all_and_exit came first; the stopping is then its job.
  if (app.state<AppState>().exit_started.exchange(true)) return;
  if (auto* updater = app.find_state<AppUpdater>()) updater->stop.cancel();
  close_publishing(app);
  (void)save_notifications(app, {});
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  platform::App* a = &app;
  // The handler blocks until this task has stopped the sidecars, so the exit cannot overtake them.
  // The promise is shared so that it outlives whichever side finishes first.
  spawn_task([a, done] {
    shutdown_sidecars(*a);
    done->set_value();
  });
  fut.wait();
}

void shutdown_sidecars(platform::App& app) { stop_services(app); }

void stop_all_and_exit(platform::App& app) {
  auto& state = app.state<AppState>();
  // A later call goes straight to the exit without repeating the stop.
  if (state.exit_started.exchange(true)) {
    app.exit(0);
    return;
  }
  if (auto* updater = app.find_state<AppUpdater>()) updater->stop.cancel();
  // The backend's details are reset and the listener is cancelled before the process behind them
  // is stopped.
  state.backend.set(BackendInfo{});
  if (auto token = state.sse_listener.take()) token->cancel();
  close_publishing(app);
  (void)save_notifications(app, {});
  stop_services(app);
  app.exit(0);
}

}  // namespace velmora::shell
