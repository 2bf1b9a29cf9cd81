#pragma once
// Installation of a new build of one service program while the shell runs:
// download into the staging directory, verify size, digest and signature,
// stop the service, swap the program file keeping a backup, record the
// version, start the service and wait for it to announce the new version;
// roll back to the old build when recording, starting or waiting fails.
#include <chrono>
#include <optional>
#include <string>

#include "shell/models/app_error.hpp"
#include "shell/models/update.hpp"
#include "shell/sidecars/update/download.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/cancellation.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// Component 0: the backend, 1: the knowledge-base service. Returns once the
// process and its tasks have started; the failure text otherwise.
expected<void, std::string> restart_sidecars(platform::App& app, int component);

struct SidecarInstallTuning {
  // The readiness wait: this many reads of the announced version, a pause
  // after each unsuccessful one.
  int ready_attempts = 150;
  std::chrono::milliseconds ready_interval{200};
  DownloadLimits download;
};

// The version the running service announced (absent before its report).
std::optional<std::string> running_sidecar_version(AppState& state, int component);
void stop_sidecar_for_update(AppState& state, int component);
void clear_running_version(AppState& state, int component);
AppResult<void> wait_for_sidecar_version(AppState& state, int component, const std::string& expected,
                                         const SidecarInstallTuning& tuning = {});
// The program path with ".bak" appended.
std::string sidecar_backup_path(const std::string& program_path);
void restore_sidecar_backup(const std::string& backup, const std::string& program);
void rollback_sidecar(platform::App& app, AppState& state, int component, const std::string& program,
                      const std::string& backup, const std::optional<std::string>& previous_version);

AppResult<SidecarUpgrade> install_sidecar_component(platform::App& app, AppState& state,
                                                    const CancellationToken& cancel, int component,
                                                    const SidecarInstallTuning& tuning = {});

// At start-up: a backup whose program file is missing (a shell ended between
// the backup and the swap) is put back, so that the service can start.
void recover_interrupted_sidecar_installs();

}  // namespace velmora::shell
