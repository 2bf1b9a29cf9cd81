#pragma once
// Records of the updates: the service programs' release manifests with their
// per-platform builds, the shell's own release feed, and the payloads and
// results written to the interface (download progress, update checks,
// versions, install reports, the shell's update status).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/map_codec.hpp"
#include "shell/models/json/record.hpp"

namespace velmora::shell {

// One build of a release for one platform.
struct TargetEntry {
  std::string url;
  std::optional<std::uint64_t> size;
  std::string sha256;
  std::string signature;  // base64 of a minisign signature file
};

// One release of one service program.
struct SidecarManifest {
  std::string name;
  std::string version;
  std::optional<std::string> min_app_version;
  std::optional<std::string> notes;
  std::map<std::string, TargetEntry> targets;  // by target triple
};

// The payload of the download progress events.
struct SidecarDownloadProgress {
  std::string name;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint32_t percent = 0;
};

struct SidecarUpdateCheck {
  std::string name;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool min_app_satisfied = true;
  std::optional<std::string> notes;
  std::optional<std::string> error;
};

struct SidecarVersions {
  std::optional<std::string> server;
  std::optional<std::string> kb;
};

struct SidecarUpgrade {
  std::string name;
  std::optional<std::string> from;
  std::string to;
};

struct SidecarFailure {
  std::string name;
  std::string error;
};

struct SidecarInstallReport {
  std::vector<SidecarUpgrade> installed;
  std::vector<SidecarFailure> failed;
};

// The shell's release feed (latest.json): one platform entry per target triple.
struct AppFeedPlatform {
  std::string url;
  std::optional<std::uint64_t> size;
  std::string signature;  // base64 of a minisign signature file
};

struct AppUpdateFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  std::map<std::string, AppFeedPlatform> platforms;
};

struct AppUpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string signature;
  std::string url;
};

struct AppUpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<AppUpdateInfo> update_info;
  bool checking = false;
  bool downloading = false;
  std::uint32_t download_progress = 0;
  std::optional<std::string> error;
};

namespace json {
VELMORA_RECORD(TargetEntry, field<&T::url>("url"), opt<&T::size>("size"), field<&T::sha256>("sha256"),
               field<&T::signature>("signature"))
VELMORA_RECORD(SidecarManifest, field<&T::name>("name"), field<&T::version>("version"),
               opt<&T::min_app_version>("min_app_version"), opt<&T::notes>("notes"), field<&T::targets>("targets"))
VELMORA_RECORD(SidecarDownloadProgress, field<&T::name>("name"), field<&T::downloaded>("downloaded"),
               opt<&T::total>("total"), field<&T::percent>("percent"))
VELMORA_RECORD(SidecarUpdateCheck, field<&T::name>("name"), opt<&T::current_version>("current_version"),
               opt<&T::latest_version>("latest_version"), field<&T::update_available>("update_available"),
               field<&T::min_app_satisfied>("min_app_satisfied"), opt<&T::notes>("notes"), opt<&T::error>("error"))
VELMORA_RECORD(SidecarVersions, opt<&T::server>("server"), opt<&T::kb>("kb"))
VELMORA_RECORD(SidecarUpgrade, field<&T::name>("name"), opt<&T::from>("from"), field<&T::to>("to"))
VELMORA_RECORD(SidecarFailure, field<&T::name>("name"), field<&T::error>("error"))
VELMORA_RECORD(SidecarInstallReport, field<&T::installed>("installed"), field<&T::failed>("failed"))
VELMORA_RECORD(AppFeedPlatform, field<&T::url>("url"), opt<&T::size>("size"), field<&T::signature>("signature"))
VELMORA_RECORD(AppUpdateFeed, field<&T::version>("version"), opt<&T::notes>("notes"), opt<&T::pub_date>("pub_date"),
               field<&T::platforms>("platforms"))
VELMORA_RECORD(AppUpdateInfo, field<&T::version>("version"), field<&T::notes>("notes"), field<&T::pub_date>("pub_date"),
               field<&T::signature>("signature"), field<&T::url>("url"))
VELMORA_RECORD(AppUpdateStatus, field<&T::available>("available"), field<&T::current_version>("current_version"),
               opt<&T::latest_version>("latest_version"), opt<&T::update_info>("update_info"),
               field<&T::checking>("checking"), field<&T::downloading>("downloading"),
               field<&T::download_progress>("download_progress"), opt<&T::error>("error"))
}  // namespace json

}  // namespace velmora::shell
