#pragma once
// The service update as the interface drives it: the check of each service
// program against its manifest, the running versions, the cancel, and one
// update run over both services (refused while a publish, an index rebuild
// or another run is going on).
#include <vector>

#include "shell/lib/app_error.hpp"
#include "shell/models/update.hpp"
#include "shell/server/sidecar_update/install.hpp"
#include "shell/state/app_state.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// A cancel of `cancel` ends the manifest's fetch.
SidecarUpdateCheck check_sidecar_component(platform::App& app, AppState& state, int component,
                                           std::optional<CancellationToken> cancel = std::nullopt);
// The backend's record first, then the knowledge-base service's.
std::vector<SidecarUpdateCheck> check_sidecar_updates(platform::App& app, AppState& state);
SidecarVersions sidecar_versions(AppState& state);
void cancel_sidecar_update(AppState& state);
// Emits sidecar-update-installed with the report once the busy checks passed.
AppResult<SidecarInstallReport> install_sidecar_updates(platform::App& app, AppState& state,
                                                        const SidecarInstallTuning& tuning = {});

}  // namespace velmora::shell
