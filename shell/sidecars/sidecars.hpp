#pragma once
// The service programs: where their files live, which file is started, the
// record of versions installed by the updater (versions.json), and the two
// checks a downloaded program must pass (SHA-256 and minisign).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/models/app_error.hpp"
#include "velmora/common/expected.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/semver.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// Component flags.
inline constexpr int kBackend = 0;
inline constexpr int kKnowledgeBase = 1;
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

// "velmora_server" or "velmora_kb".
std::string_view sidecar_name(int component);
// The version of the build shipped with the shell.
std::string_view shipped_sidecar_version(int component);

std::optional<std::string> bin_dir();
std::optional<std::string> staging_dir();
// The installed copy in bin_dir: "<name>-<triple>".
std::optional<std::string> sidecar_file_name(int component);

using VersionsRecord = std::unordered_map<std::string, std::string>;
// Empty on any problem.
VersionsRecord versions_path();
expected<void, std::string> write_versions(const std::string& dir, const VersionsRecord& record);
expected<void, std::string> record_installed_version(const std::string& name, const std::string& version);
expected<void, std::string> remove_installed_version(const std::string& name);

// White space trimmed, every leading "v"/"V" removed, then a semantic version.
std::optional<SemVer> trim_version_prefix(std::string_view text);

AppResult<void> verify_sha256(std::string_view content, std::string_view expected_digest);
AppResult<std::string> decode_base64_text(std::string_view text);
// With the build's public key.
AppResult<void> verify_update_signature(std::string_view content, std::string_view signature);
// With the given key (base64 of a minisign public-key file).
AppResult<void> verify_update_signature_with(std::string_view public_key, std::string_view content,
                                             std::string_view signature);
// The same over a file's content, read in pieces for the pre-hashed form; a
// read failure is "读取下载文件失败: {}".
AppResult<void> verify_update_signature_file(std::string_view public_key, const std::string& path,
                                             std::string_view signature);
// A signature checked against a download as it arrives: the pre-hashed form
// hashes each piece on the way, the legacy form reads the file at the end.
class UpdateSignatureCheck {
 public:
  // The key and signature texts as for verify_update_signature_with.
  static AppResult<UpdateSignatureCheck> parse(std::string_view public_key, std::string_view signature);
  void update(std::string_view piece);
  // `path` holds the whole content (read only for the legacy form).
  AppResult<void> finish(const std::string& path);

 private:
  UpdateSignatureCheck() = default;
  struct Parsed;
  std::shared_ptr<Parsed> p_;
};

// The build's key (OutsideAddresses): base64 of a minisign public-key file.
std::string update_public_key();

// Where the shipped build is searched.
struct SidecarSearch {
  std::string exe_dir;                                               // empty: unknown
  std::function<expected<std::string, std::string>()> resource_dir;  // asked only when needed
  std::string source_bin_dir;                                        // empty: none
};
SidecarSearch default_sidecar_search(platform::App& app);
// The program file to start, or the component's error text.
expected<std::string, std::string> ensure_sidecars(const SidecarSearch& where, int component);
expected<std::string, std::string> ensure_sidecars(platform::App& app, int component);

// Every program file of the component that this shell could have started:
// the installed copy and the shipped-build candidates beside the shell and in
// the source tree. Stale copies are recognised by these.
std::vector<std::string> sidecar_program_files(int component);

}  // namespace velmora::shell
