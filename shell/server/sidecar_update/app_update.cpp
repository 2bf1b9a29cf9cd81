/*
 * Keeps the shell itself up to date: it reads the release feed, installs a newer program and
 * restarts into it. check_app_update records what the feed offers, and run_app_update refuses to
 * start until a check has found something. The install downloads beside the program, verifies the
 * signature, runs the new file once, stops the services and swaps the files by rename. A helper
 * started from the backup then calls finish_update, which waits for the old shell to end and puts
 * the backup back if the new program fails early. Progress and errors live in AppUpdater's status
 * and go out as events.
 */
#include "shell/server/sidecar_update/app_update.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "shell/lib/outside_addresses.hpp"
#include "shell/lib/tasks.hpp"
#include "shell/platform/platform.hpp"
#include "shell/server/diag.hpp"
#include "shell/server/kb_process.hpp"
#include "shell/server/process.hpp"
#include "shell/server/sidecar_update/install.hpp"
#include "shell/server/sidecar_update/manifest.hpp"
#include "shell/server/sidecars.hpp"
#include "shell/state/app_state.hpp"
#include "shell/version.hpp"
#include "velmora/common/minisign.hpp"
#include "velmora/common/process.hpp"

namespace velmora::shell {

namespace {

std::string sys_text(int err) { return SysError::from_errno(err).message; }

std::string self_program() {
  std::error_code ec;
  // On Linux this link follows the running file through a rename, so after the swap it would name
  // the .bak file. AppUpdater therefore reads it once, at construction. A failure gives an empty
  // path, which unwritable_program_dir later refuses.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void emit_status(platform::App& app, std::string_view event, const AppUpdateStatus& s) {
  (void)app.emit(event, json::to_json_text(s));
}

// A release offered by the feed for this platform.
struct FeedRelease {
  AppUpdateInfo info;
  std::optional<std::uint64_t> size;
};

// The updater's set-up: the key must be readable.
AppResult<void> build_updater(platform::App& app) {
  // The key is base64 around the text of a minisign key, so both layers are tested. The parsed key
  // is dropped; this is a check made before the feed is asked for.
  auto text = decode_base64_text(outside_addresses(app).update_public_key);
  if (!text) return unexpected(AppError::message("初始化更新器失败: " + text.error().message_text()));
  if (auto k = parse_minisign_public_key(*text); !k)
    return unexpected(AppError::message("初始化更新器失败: " + k.error()));
  return {};
}

// None: no newer release. The failure text is complete ("检查更新失败: ...").
AppResult<std::optional<FeedRelease>> check_feed(platform::App& app) {
  ReleaseFetchLimits limits;
  // The updater's stop token ends a fetch in progress.
  limits.cancel = app_updater(app).stop;
  auto body = fetch_release_document(app_update_feed_url(app), "检查更新失败: ", "检查更新失败: ", limits);
  if (!body) return unexpected(body.error());
  auto feed = json::read_text<AppUpdateFeed>(*body);
  if (!feed) return unexpected(AppError::message("检查更新失败: " + feed.error()));
  // An up-to-date shell returns here, before the platform lookup, so a feed without a build for
  // this platform is an error only when its version is newer.
  if (!version_check(feed->version, std::string(kShellVersion))) return std::optional<FeedRelease>{};
  auto it = feed->platforms.find(std::string(kTargetTriple));
  if (it == feed->platforms.end())
    return unexpected(AppError::message(fmt::format("检查更新失败: the feed has no build for {}", kTargetTriple)));
  FeedRelease r;
  r.info.version = feed->version;
  r.info.notes = feed->notes.value_or("");
  if (feed->pub_date) {
    auto d = format_pub_date(*feed->pub_date);
    // A present but malformed date fails the whole check, while an absent one gets a placeholder
    // text.
    if (!d) return unexpected(AppError::message("检查更新失败: pub_date is not an RFC 3339 date: " + *feed->pub_date));
    r.info.pub_date = *d;
  } else {
    r.info.pub_date = "未知日期";
  }
  r.info.signature = it->second.signature;
  r.info.url = it->second.url;
  r.size = it->second.size;
  return std::optional<FeedRelease>{std::move(r)};
}

// Each run stores only its own fields, so that overlapping runs keep each other's.
template <class F>
AppUpdateStatus store(AppUpdater& u, F&& change) {
  // The copy is returned from under the lock, so the event that carries it shows exactly the state
  // this change produced.
  return u.status.with([&](AppUpdateStatus& s) {
    change(s);
    return s;
  });
}

// Runs the downloaded program once: it must print "<anything> <version>" and
// end successfully within the limit.
AppResult<void> probe_version(const std::string& path, const std::string& version, std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.program = path;
  o.args = {"--version"};
  // Just stdout is piped, since nothing here would drain stderr.
  o.pipe_stderr = false;
  auto proc = Process::spawn(o);
  if (!proc) return unexpected(AppError::message("更新安装失败: 新版本无法启动: " + proc.error().message));
  auto out = proc->take_stdout();
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Reading ends at end of file, at the deadline or once 64 KiB have arrived, so a program that
  // keeps printing cannot hold the update up.
  while (out && text.size() < 65536) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out->get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again, and the time left is worked out anew, so interruptions
    // do not extend the limit.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(out->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Reading and waiting share one deadline: with a limit of 5 s and 2 s spent on output, 3 s
  // remain for the exit. A deadline already passed becomes a wait of zero.
  auto st = proc->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!st || !*st) {
    (void)proc->kill();
    (void)proc->wait();
    return unexpected(AppError::message("更新安装失败: 新版本未在预期时间内响应"));
  }
  if (!(*st)->success())
    return unexpected(AppError::message("更新安装失败: 新版本无法启动: " + (*st)->describe()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // The version is what follows the last space: "velmora 1.4.2" with a newline is trimmed and
  // gives 1.4.2. Text without a space is taken whole.
  auto sp = text.rfind(' ');
  std::string announced = sp == std::string::npos ? text : text.substr(sp + 1);
  if (!version_cmp(announced, version))
    return unexpected(AppError::message(fmt::format("更新安装失败: 新版本报告的版本 {} 与 {} 不符", text, version)));
  return {};
}

// The refusal when the program's directory cannot take the new program: the
// package manager that installed it updates it.
std::optional<std::string> unwritable_program_dir(const AppUpdater& u) {
  std::string dir = std::filesystem::path(u.program_path).parent_path().string();
  // The directory is tested, not the program file, because creating the staged file and renaming
  // both change directory entries. None means the install may go ahead; an unknown program path is
  // refused too.
  if (!dir.empty() && u.dir_writable(dir)) return std::nullopt;
  return fmt::format("更新安装失败: 程序目录 {} 不可写入，此安装由软件包管理器管理，请通过软件包管理器（如 apt）更新",
                     dir.empty() ? "(未知)" : dir);
}

void stop_services(AppState& state) {
  stop_sidecar_for_update(state, kBackend);
  stop_sidecar_for_update(state, kKnowledgeBase);
}

void start_services(platform::App& app) {
  (void)restart_sidecars(app, kBackend);
  (void)restart_sidecars(app, kKnowledgeBase);
}

// Where a failure goes in the message of update-error.
enum class FailureKind { BadSignature, Tampered, Network, Other };

// The text reaches the user only for Other; classify replaces the remaining kinds with fixed
// messages.
struct InstallFailure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

std::string classify(const InstallFailure& f) {
  switch (f.kind) {
    case FailureKind::BadSignature: return "签名验证失败: 更新包签名无效，请联系开发者";
    case FailureKind::Tampered: return "签名验证失败: 更新包可能已被篡改";
    case FailureKind::Network: return "网络错误: 下载失败，请检查网络连接";
    case FailureKind::Other: break;
  }
  return "更新安装失败: " + f.text;
}

FailureKind download_failure_kind(const std::string& text) {
  // These are the openings of the download's error texts. If that wording changes, the failure
  // falls through to Other and is no longer shown as a network error.
  for (std::string_view p : {"下载失败", "下载中断", "下载超时", "已取消"})
    if (text.starts_with(p)) return FailureKind::Network;
  return FailureKind::Other;
}

// The package: downloaded beside the program, checked, made executable and
// run once; then the services stop and the files are swapped. Any failure
// after the stop starts both services again.
expected<void, InstallFailure> download_and_install(platform::App& app, AppUpdater& u, const FeedRelease& rel) {
  const std::string& program = u.program_path;
  // Staged file and backup both lie beside the program, so the swap needs only renames within one
  // directory.
  std::string staged = program + ".download";
  std::string backup = program + ".bak";
  // The signature is parsed before the transfer, so an unreadable one costs no download.
  auto check = UpdateSignatureCheck::parse(outside_addresses(app).update_public_key, rel.info.signature);
  if (!check) return unexpected(InstallFailure{FailureKind::BadSignature, check.error().message_text()});
  DownloadLimits limits = u.download;
  std::uint64_t count = 0;
  limits.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
    check->update(chunk);
    count += chunk.size();
    std::uint32_t progress;
    if (total && *total > 0) {
      // With a known total this is a percentage: 5000000 of 20000000 bytes gives 25. The cap is
      // there because converting a double too large for the integer type is undefined.
      double v = static_cast<double>(count) * 100.0 / static_cast<double>(*total);
      progress = v >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(v);
    } else {
      // Without a total the number counts whole MiB and stops at 99: 37.5 MiB shows 37, and 250
      // MiB shows 99. The value 100 is left to run_app_update on success.
      progress = static_cast<std::uint32_t>(std::min<std::uint64_t>(count / 1048576, 99));
    }
    u.status.with([&](AppUpdateStatus& s) {
      if (!s.downloading) return;  // nothing after the final store
      s.download_progress = progress;
      (void)app.emit("update-download-progress", std::to_string(progress));
    });
  };
  // Nothing cancels this token, so the transfer runs until it finishes or fails.
  CancellationToken never;
  if (auto r = download_with_progress(app, "velmora", rel.info.url, staged, rel.size, never, "", limits); !r) {
    std::string t = r.error().message_text();
    return unexpected(InstallFailure{download_failure_kind(t), t});
  }
  auto fail_staged = [&](FailureKind k, std::string t) {
    (void)::unlink(staged.c_str());
    return unexpected(InstallFailure{k, std::move(t)});
  };
  if (auto v = check->finish(staged); !v) {
    std::string t = v.error().message_text();
    // The kind is chosen by how the text begins, so these prefixes must match the wording used by
    // finish.
    return fail_staged(t.starts_with("签名校验失败") ? FailureKind::Tampered
                       : t.starts_with("读取下载文件失败") ? FailureKind::Other
                                                           : FailureKind::BadSignature,
                       t);
  }
  if (::chmod(staged.c_str(), 0755) != 0) return fail_staged(FailureKind::Other, "设置权限失败: " + sys_text(errno));
  // The probe's messages already open with the prefix that classify adds for Other, so it is cut
  // off here to avoid showing it twice.
  if (auto p = probe_version(staged, rel.info.version, u.version_probe_limit); !p)
    return fail_staged(FailureKind::Other, p.error().message_text().substr(std::string("更新安装失败: ").size()));

  auto& state = app.state<AppState>();
  // Everything that can be tested beforehand has passed by now, which keeps the time without
  // services short.
  stop_services(state);
  (void)::unlink(backup.c_str());
  // Renaming a running program is allowed on Linux: this process keeps its open file, now under
  // the .bak name. Until the second rename nothing stands at the program's path, hence the step
  // back if that one fails.
  if (std::rename(program.c_str(), backup.c_str()) != 0) {
    std::string why = sys_text(errno);
    start_services(app);
    return fail_staged(FailureKind::Other, "备份旧版本失败: " + why);
  }
  if (std::rename(staged.c_str(), program.c_str()) != 0) {
    std::string why = sys_text(errno);
    (void)std::rename(backup.c_str(), program.c_str());
    start_services(app);
    return fail_staged(FailureKind::Other, "替换程序失败: " + why);
  }
  return {};
}

void default_restart(platform::App& app, const std::string& program, const std::string& backup) {
  // The helper is the old program, now the backup: it outlives this process.
  SpawnOptions o;
  o.program = backup;
  // The order is the program, the backup and this process's id, the same as the first three
  // parameters of finish_update.
  o.args = {"--finish-update", program, backup, std::to_string(::getpid())};
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  // The helper must survive the exit below, since its work begins once this process has gone.
  o.die_with_parent = false;
  if (auto p = Process::spawn(o); !p) {
    diag("[updater] 重启失败: {}", p.error().message);
    return;
  }
  app.exit(0);
}

void restart_after_update(platform::App& app, AppUpdater& u) {
  std::this_thread::sleep_for(u.restart_delay);
  // Both services were stopped before the swap; this removes copies that are still running before
  // the new shell starts its own.
  taskkill_backend();
  taskkill_kb();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string backup = u.program_path + ".bak";
  if (u.restart) u.restart(app, u.program_path, backup);
  else default_restart(app, u.program_path, backup);
}

// Sleeps up to `d`; false once the shell's exit has begun.
bool sleep_unless_exiting(platform::App& app, std::chrono::milliseconds d) {
  auto* state = app.find_state<AppState>();
  const CancellationToken& stop = app_updater(app).stop;
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    // The test comes before the time check, so even a zero delay returns false once exit has
    // begun.
    if (stop.is_cancelled() || (state && state->exit_started.load())) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // The stop token wakes this wait but the exit flag does not, so the wait is cut into slices:
    // 600 ms becomes 250, 250 and 100, with the flag read between them.
    if (stop.wait_for(std::min(left, std::chrono::milliseconds(250)))) return false;
  }
}

}  // namespace

bool program_dir_writable(const std::string& dir) {
  // AT_EACCESS tests the effective user, the one that counts for later file calls. Changing
  // entries in a directory takes both write and search permission.
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

AppUpdater::AppUpdater() : program_path(self_program()) {
  AppUpdateStatus s;
  s.current_version = std::string(kShellVersion);
  status.set(std::move(s));
}

AppUpdater& app_updater(platform::App& app) {
  // State registered with the app wins; otherwise one updater shared by the process is used, so
  // callers always get the same status and flags.
  if (auto* u = app.find_state<AppUpdater>()) return *u;
  static AppUpdater process_wide;
  return process_wide;
}

std::string app_update_feed_url(platform::App& app) {
  return outside_addresses(app).release_origin + "/latest/latest.json";
}

std::optional<std::string> format_pub_date(std::string_view t) {
  // The bounds check makes this callable with positions past the end, and num relies on it,
  // because stoi throws on text without digits.
  auto digits = [&](std::size_t pos, std::size_t n) {
    if (pos + n > t.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  auto num = [&](std::size_t pos, std::size_t n) { return std::stoi(std::string(t.substr(pos, n))); };
  // Twenty is the shortest valid length: 19 characters of date and time plus at least one for the
  // zone. The length is tested before the separators are indexed.
  if (!digits(0, 4) || t.size() < 20 || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2) || t[13] != ':' || !digits(14, 2) ||
      t[16] != ':' || !digits(17, 2))
    return std::nullopt;
  int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // Second 60 is let through because RFC 3339 allows leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::string frac;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') frac.push_back(t[pos++]);
    if (frac.empty()) return std::nullopt;
  }
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // Trailing zeros go but one digit stays: 120 becomes 12, 000 becomes 0, and a missing fraction
  // is written as 0 as well.
  if (frac.empty()) frac = "0";
  std::string offset;
  std::string_view rest = t.substr(pos);
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(pos + 1, 2) && rest[3] == ':' &&
             digits(pos + 4, 2)) {
    // For +08:00 the offset becomes +08:00:00. The sign is not part of the range test.
    if (num(pos + 1, 2) > 23 || num(pos + 4, 2) > 59) return std::nullopt;
    offset = fmt::format("{}{}:{}:00", rest[0], rest.substr(1, 2), rest.substr(4, 2));
  } else {
    return std::nullopt;
  }
  // The hour is printed as a number and loses its leading zero, while minutes and seconds are
  // copied as text: T08:03:09.120Z ends up as 8:03:09.12 +00:00:00.
  return fmt::format("{} {}:{}:{}.{} {}", t.substr(0, 10), hour, t.substr(14, 2), t.substr(17, 2), frac, offset);
}

AppResult<AppUpdateStatus> check_app_update(platform::App& app) {
  AppUpdater& u = app_updater(app);
  // A check touches only its own fields, so one that runs during an install leaves the download
  // state alone. A failed check also keeps the release found earlier.
  emit_status(app, "update-status", store(u, [](AppUpdateStatus& s) {
                s.checking = true;
                s.error.reset();
              }));
  if (auto b = build_updater(app); !b) {
    std::string t = b.error().message_text();
    emit_status(app, "update-error", store(u, [&](AppUpdateStatus& s) {
                  s.checking = false;
                  s.error = t;
                }));
    return unexpected(AppError::message(t));
  }
  auto found = check_feed(app);
  if (!found) {
    std::string t = found.error().message_text();
    emit_status(app, "update-error", store(u, [&](AppUpdateStatus& s) {
                  s.checking = false;
                  s.error = t;
                }));
    return unexpected(AppError::message(t));
  }
  if (!*found) {
    auto s = store(u, [](AppUpdateStatus& s) {
      s.available = false;
      s.checking = false;
    });
    emit_status(app, "update-status", s);
    return s;
  }
  auto s = store(u, [&](AppUpdateStatus& s) {
    s.available = true;
    s.latest_version = (*found)->info.version;
    s.update_info = (*found)->info;
    s.checking = false;
  });
  emit_status(app, "update-available", s);
  return s;
}

AppResult<void> run_app_update(platform::App& app) {
  AppUpdater& u = app_updater(app);
  if (!u.status.get().available) return unexpected(AppError::message("没有可用的更新"));
  // The exchange tests and sets in one step, so of two calls at once only one goes on. Done is
  // declared after it and so never clears the flag on behalf of a refused call.
  if (u.installing.exchange(true)) return unexpected(AppError::message("更新正在安装中，请勿重复触发"));
  struct Done {
    AppUpdater& u;
    ~Done() { u.installing = false; }
  } done{u};
  // This refusal comes before downloading is set, so the status never shows a download that did
  // not begin.
  if (auto refused = unwritable_program_dir(u)) {
    emit_status(app, "update-error", store(u, [&](AppUpdateStatus& s) { s.error = *refused; }));
    return unexpected(AppError::message(*refused));
  }

  emit_status(app, "update-status", store(u, [](AppUpdateStatus& s) {
                s.downloading = true;
                s.download_progress = 0;
                s.error.reset();
              }));
  (void)app.emit("update-download-started", "null");
  auto end_with = [&](std::string_view event, std::string text) {
    emit_status(app, event, store(u, [&](AppUpdateStatus& s) {
                  s.downloading = false;
                  s.error = text;
                }));
    return unexpected(AppError::message(std::move(text)));
  };
  if (auto b = build_updater(app); !b) return end_with("update-error", b.error().message_text());
  // The feed is read again, so what gets installed is its current release, which may be newer than
  // the one the last check stored.
  auto found = check_feed(app);
  if (!found) return end_with("update-error", found.error().message_text());
  if (!*found) return end_with("update-status", "没有可用的更新");

  (void)app.emit("update-download-started", "null");
  auto installed = download_and_install(app, u, **found);
  if (!installed) {
    std::string text = classify(installed.error());
    auto s = store(u, [&](AppUpdateStatus& s) {
      s.downloading = false;
      s.download_progress = 0;
      s.error = text;
    });
    emit_status(app, "update-error", s);
    emit_status(app, "update-download-failed", s);
    return unexpected(AppError::message(text));
  }
  store(u, [](AppUpdateStatus& s) {
    // Clearing downloading also makes a late progress callback do nothing, so the 100 stands.
    s.downloading = false;
    s.download_progress = 100;
  });
  (void)app.emit("update-download-finished", "null");
  (void)app.emit("update-installed", "null");
  platform::App* a = &app;
  AppUpdater* up = &u;
  // The restart runs in its own task so that this call can return its result first. The task holds
  // plain pointers, so app and updater must outlive it.
  spawn_task([a, up] { restart_after_update(*a, *up); });
  return {};
}

void startup_update_check(platform::App& app, std::chrono::milliseconds delay) {
  // The result is dropped because check_app_update has already stored and announced it.
  if (!sleep_unless_exiting(app, delay)) return;
  (void)check_app_update(app);
}

void daily_update_check(platform::App& app, std::chrono::milliseconds period) {
  while (sleep_unless_exiting(app, period)) (void)check_app_update(app);
}

int finish_update(const std::string& program, const std::string& backup, int parent,
                  std::chrono::milliseconds watch) {
  // The old shell ends first (it holds the single-instance lock).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Signal 0 sends nothing and just asks whether the process exists. After 60 seconds the wait
  // gives up and the new program is started anyway; a parent of 0 or below skips the wait.
  while (parent > 0 && ::kill(parent, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = [](const std::string& path) {
    SpawnOptions o;
    o.program = path;
    o.pipe_stdout = false;
    o.pipe_stderr = false;
    o.die_with_parent = false;
    return Process::spawn(o);
  };
  auto fresh = start(program);
  bool failed = !fresh;
  if (fresh) {
    auto st = fresh->wait_for(watch);
    // Only an unsuccessful exit within the watch counts as a failure. A program still running when
    // the watch ends is kept, and so is one that ended successfully.
    failed = st && *st && !(**st).success();
  }
  if (!failed) return 0;
  std::fprintf(stderr, "velmora: the updated program failed to start; the previous one is put back\n");
  // The rename replaces the failed program with the backup. The result is 0 if the previous
  // program starts again, and 1 if either the rename or that start fails.
  if (std::rename(backup.c_str(), program.c_str()) != 0) return 1;
  auto old = start(program);
  return old ? 0 : 1;
}

}  // namespace velmora::shell
