#pragma once
// The shell's own update: a check of the release feed at start-up, daily and
// on request, kept in one status record; and an install that downloads the
// new program beside the running one, checks its size and signature, runs
// it once with --version, and only then stops the services, keeps the old
// program as <program>.bak, swaps the new one in and restarts the shell. A
// program directory the user cannot write (a package install) is refused first.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "shell/lib/app_error.hpp"
#include "shell/models/update.hpp"
#include "shell/server/sidecar_update/download.hpp"
#include "shell/state/guarded.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// Whether this user may create and rename files in `dir` (faccessat with the
// effective ids): the update swaps the program in place, which a package
// install run by a normal user does not allow.
bool program_dir_writable(const std::string& dir);

struct AppUpdater {
  AppUpdater();

  // The shell's program file, read at start-up (the restart runs this path,
  // which holds the new program once swapped).
  std::string program_path;
  std::chrono::milliseconds version_probe_limit{10000};
  std::chrono::milliseconds restart_delay{1000};
  DownloadLimits download;
  // Asked before anything is downloaded or stopped.
  std::function<bool(const std::string& dir)> dir_writable = program_dir_writable;
  // Ends this shell and starts the program again; by default a helper (the
  // old program, kept as the backup) waits for this process to end, starts
  // the new program and puts the backup back when that one fails at once.
  std::function<void(platform::App&, const std::string& program, const std::string& backup)> restart;

  // Cancelled when the shell exits: a check under way ends at once.
  CancellationToken stop;

  Guarded<AppUpdateStatus> status;
  std::atomic<bool> installing{false};
};

// The registered updater, or a process-wide one when none is registered.
AppUpdater& app_updater(platform::App& app);

// <release origin>/latest/latest.json
std::string app_update_feed_url(platform::App& app);
// "2025-06-01T08:30:00Z" -> "2025-06-01 8:30:00.0 +00:00:00"; none when unreadable.
std::optional<std::string> format_pub_date(std::string_view rfc3339);

// One check; the status after it, or the failure text.
AppResult<AppUpdateStatus> check_app_update(platform::App& app);
AppResult<void> run_app_update(platform::App& app);

// The two background checks; each returns when the shell's exit has begun.
void startup_update_check(platform::App& app, std::chrono::milliseconds delay = std::chrono::seconds(5));
void daily_update_check(platform::App& app, std::chrono::milliseconds period = std::chrono::hours(24));

// The restart helper (velmora --finish-update <program> <backup> <pid>):
// waits for the process `parent` to end, starts `program` and, when it
// fails within `watch`, puts `backup` back over it and starts that instead.
// Returns the exit code for the helper.
int finish_update(const std::string& program, const std::string& backup, int parent,
                  std::chrono::milliseconds watch = std::chrono::seconds(30));

}  // namespace velmora::shell
