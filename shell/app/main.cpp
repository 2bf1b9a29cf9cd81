// velmora: the desktop shell.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/app/dispatcher.hpp"
#include "shell/app/headless_driver.hpp"
#include "shell/app/lifecycle.hpp"
#include "shell/app/services.hpp"
#include "shell/media/pandoc.hpp"
#include "shell/platform/gtk/gtk_app.hpp"
#include "shell/platform/gtk/single_instance.hpp"
#include "shell/sidecars/kb_process.hpp"
#include "shell/sidecars/process.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "shell/sidecars/sse_listener.hpp"
#include "shell/sidecars/update/install.hpp"
#include "shell/update/app_update.hpp"
#include "shell/version.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/files.hpp"

namespace {

using velmora::shell::platform::GtkConfig;

// The application's configuration: the carried interface and its windows.
GtkConfig make_context(bool automation) {
  GtkConfig c;
  c.ui_resource = "/app/velmora/ui";
  c.main_window.label = "main";
  c.main_window.path = "index.html";
  c.main_window.title = "Velmora";
  c.main_window.width = 1280;
  c.main_window.height = 800;
  c.main_window.visible = false;  // the set-up hook shows it
  c.automation = automation;
  return c;
}

// Carries `automation` to the helper thread and `config` back. It lives on the caller's stack,
// which is sound because create_context joins the thread before it returns.
struct ContextJob {
  bool automation = false;
  GtkConfig config;
};

// The context is made on a thread of its own with an 8 MiB stack.
bool create_context(ContextJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t t;
  // 8u << 20 is 8 * 1048576 = 8388608 bytes. If that size is refused, `&&` skips the creation, so
  // `ok` is false for either failure and `t` is never joined uninitialised.
  bool ok = pthread_attr_setstacksize(&attr, 8u << 20) == 0 && pthread_create(
                                                                   &t, &attr,
                                                                   [](void* p) -> void* {
                                                                     // A lambda passed to pthread_create cannot capture,
                                                                     // so the job arrives through the void pointer.
                                                                     auto* j = static_cast<ContextJob*>(p);
                                                                     j->config = make_context(j->automation);
                                                                     return nullptr;
                                                                   },
                                                                   &job) == 0;
  // A thread already created is not affected by the destruction of its attributes.
  pthread_attr_destroy(&attr);
  if (!ok) {
    velmora::diag("unable to create thread with 8MiB stack");
    return false;
  }
  // After the join the config is completely written and visible to this thread, so main can move
  // it out.
  pthread_join(t, nullptr);
  return true;
}

// Wires the real units into the hooks, for the desktop and the headless shell alike. The two calls
// before `s` install process-wide hooks, so they have to run before a service starts.
velmora::shell::ShellServices desktop_services() {
  namespace sh = velmora::shell;
  sh::backend_hooks().report_missing_server = [](sh::platform::App& app, const std::string& reason) {
    sh::report_missing_server(app, reason);
  };
  sh::install_sse_listener_hook();
  sh::ShellServices s;
  s.ensure_backend = [](sh::platform::App& app) {
    // Recovery comes first, so that the check below sees the files as recovery leaves them.
    sh::recover_interrupted_sidecar_installs();
    return sh::ensure_sidecars(app, sh::kBackend);
  };
  s.start_backend = [](sh::platform::App& app, const std::string& path) {
    sh::start_backend(app, path);
    sh::platform::trace_startup("backend launched");
  };
  s.start_kb = [](sh::platform::App& app) {
    sh::start_kb(app);
    sh::platform::trace_startup("kb launched");
  };
  s.stop_backend = [](sh::AppState& st) { sh::stop_backend_process(st); };
  s.stop_kb = [](sh::AppState& st) { sh::stop_kb_process(st); };
  s.locate_pandoc = [](sh::platform::App& app) { sh::locate_pandoc(app); };
  s.startup_update_check = [](sh::platform::App& app) { sh::startup_update_check(app); };
  s.daily_update_check = [](sh::platform::App& app) { sh::daily_update_check(app); };
  s.dispatch = [](sh::platform::App& app, sh::platform::Invocation& inv) { return sh::invoke_dispatch(app, inv); };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::shell::platform::trace_startup("entered");
  velmora::shell::platform::note_started_as(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  bool automation = false;
  // Arguments are taken in order, and --version or --finish-update ends the program at once.
  // Arguments not known here are passed over; the desktop path hands the whole list to the
  // instance claim.
  for (const auto& a : args) {
    if (a == "--version") {
      // The length is given explicitly, so the version text need not end in a null byte.
      std::printf("velmora %.*s\n", static_cast<int>(velmora::shell::kShellVersion.size()),
                  velmora::shell::kShellVersion.data());
      return 0;
    }
    // The count of 4 includes the option itself. For `--finish-update /p /b 4321`, args[1] is /p,
    // args[2] is /b and args[3] becomes the number 4321; the option has to stand first for these
    // places to fit.
    if (a == "--finish-update") {
      // The restart after an update: <program> <backup> <pid of the old shell>.
      if (args.size() != 4) return 2;
      return velmora::shell::finish_update(args[1], args[2], std::atoi(args[3].c_str()));
    }
    if (a == "--automation") automation = true;
  }
  // The single-instance check comes before anything else is set up.
  using velmora::shell::platform::SingleInstance;
  // A second pass, so --version and --finish-update win over --headless wherever they stand.
  for (const auto& a : args) {
    if (a != "--headless") continue;
    // A headless shell shares the home with the desktop one: it takes the
    // same lock, and when another shell holds it, it starts (and kills)
    // nothing.
    auto lock = SingleInstance::claim_exclusive(velmora::shell::platform::instance_dir());
    if (!lock) {
      velmora::diag("velmora: --headless: {}", lock.error());
      return 1;
    }
    // std::function needs a closure it can copy, hence the shared pointer. This copy stays in
    // scope across end_process, which never returns, so the lock is held until the process is
    // gone.
    std::shared_ptr<SingleInstance> held(std::move(*lock));
    int code = velmora::shell::run_headless(
        STDIN_FILENO, STDOUT_FILENO, desktop_services(), [held](velmora::shell::platform::HeadlessApp& app) {
          // A later start is passed on as a second-instance event, with its arguments; the other
          // string is ignored.
          held->serve([&app](std::vector<std::string> later_args, std::string) { app.second_instance(later_args); });
        });
    velmora::shell::end_process(code);
  }
  auto claim = SingleInstance::claim(velmora::shell::platform::instance_dir(), args);
  if (!claim) {
    velmora::diag("velmora: single instance: {}", claim.error());
    return 1;
  }
  // Not being the first instance is no error, so the exit code is 0.
  if (!claim->primary) return 0;
  velmora::shell::platform::trace_startup("instance claimed");

  ContextJob job;
  job.automation = automation;
  if (!create_context(job)) return 1;
  velmora::shell::platform::GtkApp app(std::move(job.config));
  app.attach_instance(std::move(claim->primary));
  // end_process does not return, so `app` is never destroyed here and stays valid for tasks that
  // still hold a pointer to it.
  velmora::shell::end_process(velmora::shell::run_shell(app, desktop_services()));
}
