#pragma once
// The one supervisor of the two local services: the start (stale copies
// killed, the program found, the child launched into its process member),
// the reading of its report lines, the watcher of that reader, the copy of
// its standard error, the report of a failed start, and the stop. What
// differs between the services is data and hooks of a ServiceDescription.
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/models/json/record.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/expected.hpp"
#include "velmora/common/process.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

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
  std::string_view start_failed_label;  // the log line of a failed start: "<label>: <text>"
};
const ServiceTexts& backend_texts();
const ServiceTexts& kb_texts();

// Why a start did not happen. Missing: the program is not there or cannot be
// run (ENOENT, EACCES, EPERM); Refused: the exit has begun (nothing to report).
struct ServiceStartError {
  enum class Kind { Missing, Failed, Refused };
  Kind kind = Kind::Failed;
  std::string text;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// One service as the supervisor sees it. The tasks of its child hold it by
// reference, so it lives as long as the program (backend_service(),
// kb_service()). A null hook does nothing.
struct ServiceDescription {
  int component = 0;  // kBackend or kKnowledgeBase: its program and the copies counted as stale
  ServiceTexts texts;
  Guarded<ServiceSlot> AppState::*slot = nullptr;  // where its child is held
  std::string_view state_event;                    // the state announcement
  std::string_view error_event;                    // a failed start, {"message": text}
  std::string_view fatal_event;                    // a fatal report, {"message": text}

  // The environment additions of its start.
  Environment (*environment)() = nullptr;
  // Under the process member's lock, once the new handle is stored.
  void (*started)(AppState&) = nullptr;
  // One non-blank line of its standard output; false ends the reading.
  bool (*report)(platform::App&, const std::string& line) = nullptr;
  // Its output ended or its reader failed.
  void (*down)(platform::App&) = nullptr;
  // A start failed for a missing program; when null, reported as any failure.
  void (*missing)(platform::App&, const std::string& text) = nullptr;
  // A start failed, before the error event.
  void (*failed)(AppState&, const std::string& text) = nullptr;
  // Under the process member's lock once the child is gone and the stale
  // copies are killed.
  void (*stopped)(AppState&) = nullptr;
};

// A task body: kills the stale copies, then launches `program`, which must
// be a regular file, or, when none is given, the component's own program as
// found for a restart; a failure is reported (logged, `failed`, the error
// event), a missing program through `missing` when it is set.
void start_service(platform::App& app, const ServiceDescription& d, const std::optional<std::string>& program);

// Kills the stale copies, finds the component's program and launches it. A
// program not found once the exit has begun is a refusal.
expected<void, ServiceStartError> relaunch_service(platform::App& app, const ServiceDescription& d);

// Under the process member's lock: refuses once the exit has begun, spawns
// `path` in its own process group, takes both pipes, stores the handle, runs
// `started`, and then starts the reader, its watcher and the standard-error
// copy, in this order.
expected<void, ServiceStartError> launch_service(platform::App& app, const ServiceDescription& d,
                                                 const std::string& path);

// Hands each non-blank line of the child's output to `report`; `down` runs
// when the output ended or failed (both logged), not when `report` ended it.
void read_service_output(platform::App& app, const ServiceDescription& d, Fd out);

// Copies each line of a child's standard error, prefixed with "<name> stderr: ".
void copy_child_stderr(std::string_view name, Fd err);

// The state event with `payload`; a failed emit is logged.
void emit_service_state(platform::App& app, const ServiceDescription& d, const std::string& payload);
// A fatal report: the fatal event with `text`, then `down`.
void announce_service_fatal(platform::App& app, const ServiceDescription& d, const std::string& text);
// {"message": text}, with invalid UTF-8 replaced.
std::string message_payload(const std::string& text);

// Holds the process member across the stop of its child (SIGTERM, a wait of
// the limit, SIGKILL, then whatever is left of its process group), the kill
// of the stale copies and `stopped`, then empties it.
void stop_service(AppState& state, const ServiceDescription& d);

// Kills the copies of the component's program that this shell does not hold.
void kill_stale_service_copies(const ServiceDescription& d);

// The exit has begun: no launch from now on. Waits for a launch in flight.
void close_service_slot(Guarded<ServiceSlot>& slot);

// A report line: a JSON object read as `Report`; any other line is not one.
template <class Report>
expected<Report, std::string> read_report_line(std::string_view line) {
  auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return unexpected(std::string("not an object"));
  return json::read_text<Report>(line);
}

}  // namespace velmora::shell
