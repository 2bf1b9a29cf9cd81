#pragma once
// The service programs' release manifests: fetched from the release server
// and validated, the build for this platform picked; and the version rules
// shared by the checks and the installation.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shell/lib/app_error.hpp"
#include "shell/models/update.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// One GET of a small document from the release server, through the
// environment's proxy: the body when the status is 2xx. Failures carry the
// texts after `prefix` ("拉取后端清单失败: "), with the body's read failure
// under `read_prefix`.
struct ReleaseFetchLimits {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds timeout{30000};
  std::uint64_t max_body = 4u << 20;
  std::optional<CancellationToken> cancel;  // a cancel fails with the request's text
};
AppResult<std::string> fetch_release_document(const std::string& url, std::string_view prefix,
                                              std::string_view read_prefix, const ReleaseFetchLimits& limits = {});

// <release origin>/backend/latest/<name>.manifest.json
std::string sidecar_manifest_url(platform::App& app, int component);
AppResult<SidecarManifest> fetch_sidecar_manifest(platform::App& app, int component,
                                                  std::optional<CancellationToken> cancel = std::nullopt);
AppResult<TargetEntry> manifest_target_for_platform(const SidecarManifest& manifest);

// `latest` is newer than `current` (absent: always).
bool version_check(std::string_view latest, const std::optional<std::string>& current);
// The two denote the same version.
bool version_cmp(std::string_view a, std::string_view b);
// The shell's own version meets `minimum` (absent or unreadable: yes).
bool app_meets_min_version(const std::optional<std::string>& minimum);

}  // namespace velmora::shell
