#pragma once
// What the supervision of the two services shares: the launch of a child
// into its process member, the reading of its report lines, the watcher of
// that reader, the copy of its standard error, and the stop. Each service
// gives its own texts and its own handling of a report line.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "shell/state/app_state.hpp"
#include "velmora/common/expected.hpp"
#include "velmora/common/process.hpp"

namespace velmora::shell {

// A supervised child process (held in AppState::backend_process / kb_process).
struct ServiceProcess {
  Process process;
  // Completes when the service's output reader and its watcher are done:
  // they reach the application, so a stop waits for them.
  std::shared_future<void> readers_done;
};

// One line of a child's output is at most this long; the rest of a longer
// line is dropped.
inline constexpr std::size_t kMaxChildLine = 1u << 20;

// The texts and limits of one service.
struct ServiceTexts {
  std::string_view name;          // "velmora_server"
  std::string_view watcher_name;  // how the watcher's failure line names it
  std::string_view no_stdout;     // the pipe could not be taken
  std::string_view no_stderr;
  std::chrono::seconds stop_limit;
  std::string_view stop_limit_text;
  std::string_view kill_failed_prefix;
};
const ServiceTexts& backend_texts();
const ServiceTexts& kb_texts();

// The launch's failure: `refused` when the exit has begun (nothing to report).
struct LaunchError {
  bool refused = false;
  std::string text;
};

// Spawns the program in its own process group with the given environment
// additions; the error is the system's.
expected<Process, SysError> spawn_service(const std::string& path,
                                          std::vector<std::pair<std::string, std::string>> env_add = {});

struct LaunchSteps {
  std::function<expected<Process, std::string>()> spawn;
  // Runs under the process member's lock once the handle is stored.
  std::function<void()> stored;
  // The reader's body and what runs when it fails by a fault.
  std::function<void(Fd)> read_stdout;
  std::function<void()> reader_fault;
};

// Under the process member's lock: refuses once the exit has begun, spawns,
// takes both pipes, stores the handle, and then starts the reader, its
// watcher and the standard-error copy, in this order.
expected<void, LaunchError> launch_service(Guarded<ServiceSlot>& slot, const ServiceTexts& t, LaunchSteps steps);

// Reads the child's report lines, handing each non-blank one to `on_line`,
// which returns false to end the reading. True when the output ended or
// failed (both logged), false when `on_line` ended it.
bool read_service_lines(const ServiceTexts& t, Fd out, const std::function<bool(const std::string&)>& on_line);

// Waits for the reader; a fault is logged and `on_fault` runs.
void watch_service_reader(const ServiceTexts& t, std::future<void> reader, const std::function<void()>& on_fault);

// Copies each line of a child's standard error, prefixed with "<name> stderr: ".
void copy_child_stderr(std::string_view name, Fd err);

// Holds `slot` across the stop of its child (SIGTERM, a wait of the limit,
// SIGKILL, then whatever is left of its process group) and `while_held`,
// then empties it.
void stop_service(Guarded<ServiceSlot>& slot, const ServiceTexts& t, const std::function<void()>& while_held);

// The exit has begun: no launch from now on. Waits for a launch in flight.
void close_service_slot(Guarded<ServiceSlot>& slot);

// Runs `body` as a task; the future carries its end (a fault as an exception).
std::future<void> spawn_joinable(std::function<void()> body);
// "task failed: <what>" for the watcher lines.
std::string describe_task_failure(std::future<void>& f);

}  // namespace velmora::shell
