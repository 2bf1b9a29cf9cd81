/*
 * Finds, installs and reports on the pandoc program in the shell's own bin directory, and checks
 * document names against the formats accepted for import and export. locate_pandoc fills that
 * directory from a copy found near the shell when none is there yet; install_pandoc downloads a
 * signed build instead. Both aim at the path from installed_pandoc_path, which the status calls
 * test on disk each time rather than remember. One install runs at a time, guarded by the token
 * slot in AppState, and cancel_pandoc_install reaches it through that slot.
 */
#include "shell/server/pandoc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "shell/lib/outside_addresses.hpp"
#include "shell/platform/platform.hpp"
#include "shell/server/sidecar_update/manifest.hpp"
#include "shell/server/sidecars.hpp"
#include "shell/state/token_slot.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/process.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, and a stat that fails for whatever reason counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string sys_text(int err) { return SysError::from_errno(err).message; }

// Copies `from` to `to` through a temporary name beside `to`, keeping the mode.
void copy_into_place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  // Six random bytes give twelve hex digits, so two copies at once do not share a temporary name.
  // The name lies in the target's directory because rename works only within one file system and
  // replaces the target in one step.
  std::string tmp = fmt::format("{}.copy-{}", to, hex_encode(random_bytes(6)));
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) {
    fs::remove(tmp, ec);
    return;
  }
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) (void)::chmod(tmp.c_str(), st.st_mode & 07777);
  if (std::rename(tmp.c_str(), to.c_str()) != 0) fs::remove(tmp, ec);
}

// Full Unicode lower-casing, as far as it can reach the listed (ASCII)
// extensions: ASCII letters, and the Kelvin sign, whose lower case is "k".
std::optional<std::string> lower_extension(std::string_view ext) {
  // None is not an error here: check_document_format then treats the name as unsupported.
  if (!utf8_valid(ext)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < ext.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode_one(ext, i, cp);
    if (cp >= 'A' && cp <= 'Z') out.push_back(static_cast<char>(cp - 'A' + 'a'));
    else if (cp == 0x212A) out.push_back('k');
    else out.append(ext.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

PandocSearch default_pandoc_search(platform::App& app) {
  PandocSearch s;
  s.exe_dir = executable_dir();
  // The closure keeps a reference, so the app must outlive the returned search.
  s.resource_dir = [&app] { return app.resource_dir(); };
  return s;
}

std::optional<std::string> installed_pandoc_path() {
  auto b = bin_dir();
  if (!b) return std::nullopt;
  return *b + "/pandoc";
}

void locate_pandoc(const PandocSearch& where) {
  auto target = installed_pandoc_path();
  // A pandoc already in place is left alone, whatever its age.
  if (!target || exists(*target)) return;
  std::vector<std::string> candidates;
  if (!where.exe_dir.empty()) candidates.push_back(where.exe_dir + "/pandoc");
  if (where.resource_dir) {
    if (auto res = where.resource_dir(); res && !res->empty()) {
      fs::path r(*res);
      // For a resource directory /X/Contents/Resources this adds /X/Contents/MacOS/pandoc ahead of
      // /X/Contents/Resources/pandoc. The comparison with r leaves out the root directory, whose
      // parent is itself.
      if (r.has_parent_path() && r.parent_path() != r) candidates.push_back((r.parent_path() / "MacOS" / "pandoc").string());
      candidates.push_back((r / "pandoc").string());
    }
  }
  for (const auto& c : candidates) {
    if (!exists(c)) continue;
    // The first candidate that exists decides, even if copying it fails.
    copy_into_place(c, *target);
    return;
  }
}

void locate_pandoc(platform::App& app) { locate_pandoc(default_pandoc_search(app)); }

bool has_installed_pandoc() {
  auto p = installed_pandoc_path();
  return p && exists(*p);
}

PandocStatus installed_pandoc_status() {
  PandocStatus s;
  auto p = installed_pandoc_path();
  if (p && exists(*p)) {
    s.installed = true;
    // JSON text must be UTF-8, so bytes that are not are replaced here; use installed_pandoc_path
    // to open the file.
    s.path = utf8_lossy(*p);
  }
  return s;
}

std::string pandoc_download_url(platform::App& app) {
  return fmt::format("{}/pandoc/pandoc-{}", outside_addresses(app).release_origin, kTargetTriple);
}

AppResult<PandocStatus> install_pandoc(platform::App& app, AppState& state, const PandocInstallTuning& tuning) {
  CancellationToken token;
  // Claiming the slot is the test for a running install. ClearSlot is declared after it, so a
  // refused call leaves the other install's token alone.
  if (!claim_token_slot(state.pandoc_install_cancel, token)) return unexpected(AppError::message("已有 pandoc 安装进行中，请勿重复触发"));
  struct ClearSlot {
    AppState& s;
    ~ClearSlot() { s.pandoc_install_cancel.set(std::nullopt); }
  } clear{state};

  std::string url = pandoc_download_url(app);
  auto target = installed_pandoc_path();
  if (!target) return unexpected(AppError::message("无法定位 pandoc 安装目录"));
  auto staging = staging_dir();
  if (!staging) return unexpected(AppError::message("无法定位暂存目录"));
  if (auto r = make_dirs(*staging, 0755); !r) return unexpected(AppError::message("创建暂存目录失败: " + r.error()));
  std::string staged = *staging + "/pandoc.tmp";
  auto drop_staged = [&](AppError e) {
    (void)::unlink(staged.c_str());
    return unexpected(std::move(e));
  };

  // The signature first: without one nothing is downloaded.
  ReleaseFetchLimits fetch_limits;
  fetch_limits.cancel = token;
  auto signature = fetch_release_document(url + ".sig", "下载失败: ", "下载中断: ", fetch_limits);
  if (!signature) return drop_staged(unless_cancelled(token, signature.error()));
  auto check = UpdateSignatureCheck::parse(outside_addresses(app).update_public_key, *signature);
  if (!check) return drop_staged(check.error());
  // The digest is computed as the pieces arrive: the file is never held whole.
  DownloadLimits limits = tuning.download;
  limits.on_chunk = [&](std::string_view piece, std::optional<std::uint64_t>) { check->update(piece); };
  if (auto r = download_with_progress(app, "pandoc", url, staged, std::nullopt, token, "pandoc-install-progress",
                                      limits);
      !r)
    return drop_staged(r.error());
  if (tuning.after_transfer) tuning.after_transfer();
  if (auto v = check->finish(staged); !v) return drop_staged(v.error());
  // This is the last point at which a cancel takes effect; beyond it the install succeeds or fails
  // on its own.
  if (token.is_cancelled()) return drop_staged(AppError::message("安装已取消"));

  if (auto r = make_dirs(fs::path(*target).parent_path().string(), 0755); !r)
    return unexpected(AppError::message("创建安装目录失败: " + r.error()));
  // The mode is set while the file is still staged, so the program is executable from the moment
  // rename puts it under its final name.
  if (::chmod(staged.c_str(), 0755) != 0) return unexpected(AppError::message("写入 pandoc 失败: " + sys_text(errno)));
  if (std::rename(staged.c_str(), target->c_str()) != 0)
    return unexpected(AppError::message("写入 pandoc 失败: " + sys_text(errno)));

  PandocStatus status = installed_pandoc_status();
  state.pandoc_install_cancel.set(std::nullopt);
  (void)app.emit("pandoc-install-done", json::to_json_text(status));
  return status;
}

void cancel_pandoc_install(AppState& state) { cancel_token_slot(state.pandoc_install_cancel); }

const std::vector<std::string_view>& pandoc_import_formats() {
  // Entries must be lower case and without the dot, since check_document_format compares them with
  // a lowered extension.
  static const std::vector<std::string_view> list = {"docx", "html", "htm", "rst", "wiki", "mediawiki", "odt", "rtf"};
  return list;
}

const std::vector<std::string_view>& pandoc_export_formats() {
  // The eight import formats plus tex, which is accepted for export alone.
  static const std::vector<std::string_view> list = {"docx", "html",      "htm", "rst", "wiki",
                                                     "mediawiki", "odt", "rtf", "tex"};
  return list;
}

AppResult<void> check_document_format(std::string_view path, const std::vector<std::string_view>& allowed) {
  std::string_view name = path;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    if (auto ext = lower_extension(name.substr(dot + 1))) {
      for (auto a : allowed)
        if (*ext == a) return {};
    }
  }
  std::string list;
  for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  return unexpected(AppError::invalid_argument("不支持的文件格式，仅支持：" + list));
}

}  // namespace velmora::shell
