/*
 * Replaces a service's program file with a downloaded build and goes back to the old one when the
 * new one does not come up. Everything that can fail harmlessly (manifest, download, hash,
 * signature) happens while the old service still runs. Only then is the service stopped, the
 * program renamed to its backup, the staged file renamed into place, the version recorded and the
 * service restarted. Success means that the running service itself reports the new version; until
 * then the backup is kept for the rollback. A separate recovery step handles a process that died
 * between the two renames.
 */
#include "shell/server/sidecar_update/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "shell/lib/outside_addresses.hpp"
#include "shell/server/diag.hpp"
#include "shell/server/kb_process.hpp"
#include "shell/server/process.hpp"
#include "shell/server/sidecar_update/manifest.hpp"
#include "shell/server/sidecars.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/process.hpp"

namespace velmora::shell {

namespace {

std::string sys_text(int err) { return SysError::from_errno(err).message; }

// 1: exists, 0: absent, -1: the test failed (errno kept).
int file_exists(const std::string& path) {
  // lstat does not follow links, so a dangling symlink counts as existing and is moved aside like
  // a regular file. A missing parent directory (ENOTDIR included) counts as absent.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

}  // namespace

// The backend is killed first, then its program file is made sure of, and the path that yields is
// launched. A component other than kKnowledgeBase is handled as the backend, here and in the
// helpers below.
expected<void, std::string> restart_sidecars(platform::App& app, int component) {
  if (component == kKnowledgeBase) return launch_kb(app);
  taskkill_backend();
  auto path = ensure_sidecars(app, kBackend);
  if (!path) return unexpected(path.error());
  auto started = launch_backend(app, *path);
  if (!started) return unexpected(started.error().text);
  return {};
}

std::optional<std::string> running_sidecar_version(AppState& state, int component) {
  if (component == kKnowledgeBase) return state.kb.with([](KbInfo& k) { return k.version; });
  return state.backend.with([](BackendInfo& b) { return b.version; });
}

void stop_sidecar_for_update(AppState& state, int component) {
  if (component == kKnowledgeBase) stop_kb_process(state);
  else stop_backend_process(state);
}

// Without this, the version reported by the stopped process would still be in the state, and
// wait_for_sidecar_version could take it for the new process's report.
void clear_running_version(AppState& state, int component) {
  if (component == kKnowledgeBase) state.kb.with([](KbInfo& k) { k.version.reset(); });
  else state.backend.with([](BackendInfo& b) { b.version.reset(); });
}

// Polls the version in the shared state until it equals the expected one. The total wait is about
// ready_attempts times ready_interval: 3 attempts of 100 ms give up after roughly 300 ms.
AppResult<void> wait_for_sidecar_version(AppState& state, int component, const std::string& expected,
                                         const SidecarInstallTuning& tuning) {
  // Each attempt's pause is cut into short slices that look again, so the
  // wait ends within a few milliseconds of the report line.
  auto announced = [&] {
    auto v = running_sidecar_version(state, component);
    return v && version_cmp(*v, expected);
  };
  constexpr auto kSlice = std::chrono::milliseconds(5);
  for (int attempt = 0; attempt < tuning.ready_attempts; ++attempt) {
    if (announced()) return {};
    auto end = std::chrono::steady_clock::now() + tuning.ready_interval;
    // Stops slicing when another 5 ms would overrun the attempt; sleep_until then covers the
    // remainder, so the slices do not stretch the interval.
    while (std::chrono::steady_clock::now() + kSlice < end) {
      std::this_thread::sleep_for(kSlice);
      if (announced()) return {};
    }
    std::this_thread::sleep_until(end);
  }
  return unexpected(AppError::message("新组件启动后未在预期时间内就绪"));
}

std::string sidecar_backup_path(const std::string& program_path) { return program_path + ".bak"; }

// Does nothing when there is no backup, as after a first installation. rename replaces an existing
// program in one step.
void restore_sidecar_backup(const std::string& backup, const std::string& program) {
  if (file_exists(backup) == 1) (void)std::rename(backup.c_str(), program.c_str());
}

// Undoes an install after the swap: process, file, version record, reported version, then a
// restart. Results are ignored here, so the caller reports the failure that led to the rollback.
// Without a previous version the record is removed, not left at the failed one.
void rollback_sidecar(platform::App& app, AppState& state, int component, const std::string& program,
                      const std::string& backup, const std::optional<std::string>& previous_version) {
  stop_sidecar_for_update(state, component);
  (void)::unlink(program.c_str());
  restore_sidecar_backup(backup, program);
  std::string name(sidecar_name(component));
  if (previous_version) (void)record_installed_version(name, *previous_version);
  else (void)remove_installed_version(name);
  clear_running_version(state, component);
  (void)restart_sidecars(app, component);
}

AppResult<SidecarUpgrade> install_sidecar_component(platform::App& app, AppState& state,
                                                    const CancellationToken& cancel, int component,
                                                    const SidecarInstallTuning& tuning) {
  std::string name(sidecar_name(component));
  auto manifest = fetch_sidecar_manifest(app, component, cancel);
  if (!manifest) return unexpected(unless_cancelled(cancel, manifest.error()));
  if (!app_meets_min_version(manifest->min_app_version))
    return unexpected(AppError::message(fmt::format("该后端更新要求更高版本的应用（最低 {}），请改用整包升级",
                                                    manifest->min_app_version.value_or(""))));
  auto target = manifest_target_for_platform(*manifest);
  if (!target) return unexpected(target.error());

  auto staging = staging_dir();
  if (!staging) return unexpected(AppError::message("无法定位暂存目录"));
  if (auto r = make_dirs(*staging, 0755); !r) return unexpected(AppError::message("创建暂存目录失败: " + r.error()));
  std::string staged = fmt::format("{}/{}.tmp", *staging, name);

  if (auto r = download_with_progress(app, name, target->url, staged, target->size, cancel,
                                      "sidecar-update-progress", tuning.download);
      !r)
    return unexpected(r.error());
  // Last look at the token in this function: from here on a cancel no longer interrupts, so the
  // swap is not abandoned halfway.
  if (cancel.is_cancelled()) {
    (void)::unlink(staged.c_str());
    return unexpected(AppError::message("更新已取消"));
  }
  {
    auto bytes = read_file(staged);
    if (!bytes) return unexpected(AppError::message("读取下载文件失败: " + bytes.error()));
    // Both checks must pass, and the signature is tested only after the hash matched. The service
    // has not been touched yet, so a rejected file costs no downtime.
    auto ok = verify_sha256(*bytes, target->sha256);
    if (ok) ok = verify_update_signature_with(outside_addresses(app).update_public_key, *bytes, target->signature);
    if (!ok) {
      (void)::unlink(staged.c_str());
      return unexpected(ok.error());
    }
  }

  auto program = sidecar_file_name(component);
  if (!program) return unexpected(AppError::message("无法定位覆盖目录"));
  // Read before record_installed_version overwrites the entry; the rollback needs the old value.
  // It stays empty when the table has no entry.
  std::optional<std::string> previous;
  {
    auto record = versions_path();
    if (auto it = record.find(name); it != record.end()) previous = it->second;
  }
  std::string backup = sidecar_backup_path(*program);

  // The new file gets the old one's mode, or 0755, before it is swapped in.
  struct stat old_st {};
  // The download was created with 0600, which could not be executed. The mask 07777 keeps the
  // permission bits and drops the file type from st_mode.
  mode_t mode = ::stat(program->c_str(), &old_st) == 0 ? (old_st.st_mode & 07777) : 0755;
  (void)::chmod(staged.c_str(), mode);

  stop_sidecar_for_update(state, component);
  (void)::unlink(backup.c_str());
  // The stale backup was removed just before this. Otherwise, with no program to back up, a
  // rollback could bring back a file from an earlier update.
  int exists = file_exists(*program);
  if (exists < 0) {
    // The text is taken before the restart, whose own calls may change errno. The program has not
    // been moved yet, so a plain restart is enough.
    std::string why = sys_text(errno);
    (void)restart_sidecars(app, component);
    return unexpected(AppError::message("备份旧组件失败: " + why));
  }
  if (exists == 1 && std::rename(program->c_str(), backup.c_str()) != 0) {
    std::string why = sys_text(errno);
    (void)restart_sidecars(app, component);
    return unexpected(AppError::message("备份旧组件失败: " + why));
  }
  // rename works only within one filesystem; a staging directory on another one ends up here. The
  // version record is still untouched, so putting the file back suffices.
  if (std::rename(staged.c_str(), program->c_str()) != 0) {
    std::string why = sys_text(errno);
    restore_sidecar_backup(backup, *program);
    (void)restart_sidecars(app, component);
    return unexpected(AppError::message("替换组件失败: " + why));
  }
  if (auto r = record_installed_version(name, manifest->version); !r) {
    rollback_sidecar(app, state, component, *program, backup, previous);
    return unexpected(AppError::message("写入版本表失败: " + r.error()));
  }
  clear_running_version(state, component);
  if (auto r = restart_sidecars(app, component); !r) {
    rollback_sidecar(app, state, component, *program, backup, previous);
    return unexpected(AppError::message("重启组件失败: " + r.error()));
  }
  // A started process is not enough: a program that launches but does not report the manifest's
  // version in time is rolled back as well.
  if (auto r = wait_for_sidecar_version(state, component, manifest->version, tuning); !r) {
    rollback_sidecar(app, state, component, *program, backup, previous);
    return unexpected(AppError::message(r.error().message_text() + "，已回滚到旧版本"));
  }
  (void)::unlink(backup.c_str());
  return SidecarUpgrade{name, previous, manifest->version};
}

// Repairs the state between the two renames: program absent, backup present. If both exist, the
// program is left alone. It must not run during an install, as it would put the old file back in
// the middle of the swap.
void recover_interrupted_sidecar_installs() {
  for (int component : {kBackend, kKnowledgeBase}) {
    auto program = sidecar_file_name(component);
    if (!program) continue;
    std::string backup = sidecar_backup_path(*program);
    if (file_exists(*program) == 0 && file_exists(backup) == 1) {
      if (std::rename(backup.c_str(), program->c_str()) == 0)
        diag("[update] {} put back from its backup after an interrupted update", sidecar_name(component));
    }
  }
}

}  // namespace velmora::shell
