/*
 * Checks the two services for updates and installs those available, backend first. A check
 * compares the version the running service reports with the manifest and puts failures into its
 * result. An install run claims a cancel token in the shared state, which keeps a second run out
 * and lets cancel_sidecar_update reach it. It then checks and installs one component after the
 * other, and the collected report is both emitted as an event and returned.
 */
#include "shell/server/sidecar_update/run.hpp"

#include "shell/platform/platform.hpp"
#include "shell/server/sidecar_update/manifest.hpp"
#include "shell/server/sidecars.hpp"
#include "shell/state/token_slot.hpp"

namespace velmora::shell {

SidecarUpdateCheck check_sidecar_component(platform::App& app, AppState& state, int component,
                                           std::optional<CancellationToken> cancel) {
  SidecarUpdateCheck out;
  out.name = std::string(sidecar_name(component));
  // This is the version the service itself announced, not the one in the installed-version table.
  out.current_version = running_sidecar_version(state, component);
  auto manifest = fetch_sidecar_manifest(app, component, std::move(cancel));
  if (!manifest) {
    out.error = manifest.error().message_text();
    return out;
  }
  out.min_app_satisfied = app_meets_min_version(manifest->min_app_version);
  out.latest_version = manifest->version;
  out.notes = manifest->notes;
  if (manifest_target_for_platform(*manifest)) {
    // A service that has not reported a version counts as outdated, because version_check accepts
    // an absent current version.
    out.update_available = out.min_app_satisfied && version_check(manifest->version, out.current_version);
  } else {
    out.error = "当前平台暂无可用构建";
  }
  return out;
}

// The checks run one after the other without a cancel token; a failure of the first is held in its
// entry and does not prevent the second.
std::vector<SidecarUpdateCheck> check_sidecar_updates(platform::App& app, AppState& state) {
  std::vector<SidecarUpdateCheck> out;
  out.push_back(check_sidecar_component(app, state, kBackend));
  out.push_back(check_sidecar_component(app, state, kKnowledgeBase));
  return out;
}

SidecarVersions sidecar_versions(AppState& state) {
  SidecarVersions v;
  v.server = running_sidecar_version(state, kBackend);
  v.kb = running_sidecar_version(state, kKnowledgeBase);
  return v;
}

void cancel_sidecar_update(AppState& state) { cancel_token_slot(state.sidecar_update_cancel); }

AppResult<SidecarInstallReport> install_sidecar_updates(platform::App& app, AppState& state,
                                                        const SidecarInstallTuning& tuning) {
  // Both refusals come before the token is claimed, so returning here leaves no slot to release.
  if (state.publishes.is_running())
    return unexpected(AppError::message("有发布任务进行中，请完成后再更新后端组件"));
  if (state.kb_rebuild_running->load())
    return unexpected(AppError::message("知识库索引重建进行中，请完成后再更新后端组件"));
  CancellationToken token;
  if (!claim_token_slot(state.sidecar_update_cancel, token)) return unexpected(AppError::message("已有后端更新进行中，请勿重复触发"));

  SidecarInstallReport report;
  for (int component : {kBackend, kKnowledgeBase}) {
    // A cancel during the backend's install ends the loop here, before the knowledge base is
    // checked.
    if (token.is_cancelled()) break;
    bool available = check_sidecar_component(app, state, component, token).update_available;
    if (token.is_cancelled()) {
      // The check's fetch ended at the cancel.
      report.failed.push_back(SidecarFailure{std::string(sidecar_name(component)), "已取消更新"});
      break;
    }
    if (!available) continue;
    // A failed install is recorded and the loop goes on, so one report can hold both an installed
    // and a failed component.
    auto r = install_sidecar_component(app, state, token, component, tuning);
    if (r) report.installed.push_back(std::move(*r));
    else report.failed.push_back(SidecarFailure{std::string(sidecar_name(component)), r.error().message_text()});
  }
  // The slot is emptied before the event goes out, so a listener that reacts by starting another
  // update does not find this run still holding it.
  state.sidecar_update_cancel.set(std::nullopt);
  (void)app.emit("sidecar-update-installed", json::to_json_text(report));
  return report;
}

}  // namespace velmora::shell
