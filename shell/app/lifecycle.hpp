#pragma once
// Start-up with its set-up hook, the window and run events, and the
// once-only orderly exit.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app/services.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell {

// Registers AppState and the services, installs the handlers and runs the
// event loop; `after_setup` runs right after the set-up hook. Returns the
// exit code.
int run_shell(platform::App& app, ShellServices services, std::function<void(platform::App&)> after_setup = {});

void setup_app(platform::App& app);

// The long-lived start-up tasks, in the order the set-up hook starts them.
struct StartupTask {
  std::string_view name;
  std::function<void()> run;
};
std::vector<StartupTask> startup_tasks(platform::App& app, const std::string& backend_path);
void report_missing_server(platform::App& app, const std::string& reason);
void on_second_instance(platform::App& app, const std::vector<std::string>& args);

void on_window_event(platform::App& app, platform::WindowEvent& ev);
void on_run_event(platform::App& app, platform::RunEvent& ev);
// Runs as a task; ends by exiting with code 0.
void stop_all_and_exit(platform::App& app);
void shutdown_sidecars(platform::App& app);

// Ends the process with `code` once every task has finished (waiting at
// most a few seconds).
[[noreturn]] void end_process(int code);

}  // namespace velmora::shell
