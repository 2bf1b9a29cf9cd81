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

#include "shell/models/map_codec.hpp"
#include "shell/models/record.hpp"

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
#define VELMORA_DECL(R, ...)                           \
  template <>                                          \
  struct RecordTraits<R> {                             \
    static const RecordDecl<R>& decl() {               \
      static const RecordDecl<R> d{#R, {__VA_ARGS__}}; \
      return d;                                        \
    }                                                  \
  };
VELMORA_DECL(TargetEntry, field<&TargetEntry::url>("url"), field<&TargetEntry::size>("size", Rule::Optional),
             field<&TargetEntry::sha256>("sha256"), field<&TargetEntry::signature>("signature"))
VELMORA_DECL(SidecarManifest, field<&SidecarManifest::name>("name"), field<&SidecarManifest::version>("version"),
             field<&SidecarManifest::min_app_version>("min_app_version", Rule::Optional),
             field<&SidecarManifest::notes>("notes", Rule::Optional), field<&SidecarManifest::targets>("targets"))
VELMORA_DECL(SidecarDownloadProgress, field<&SidecarDownloadProgress::name>("name"),
             field<&SidecarDownloadProgress::downloaded>("downloaded"),
             field<&SidecarDownloadProgress::total>("total", Rule::Optional),
             field<&SidecarDownloadProgress::percent>("percent"))
VELMORA_DECL(SidecarUpdateCheck, field<&SidecarUpdateCheck::name>("name"),
             field<&SidecarUpdateCheck::current_version>("current_version", Rule::Optional),
             field<&SidecarUpdateCheck::latest_version>("latest_version", Rule::Optional),
             field<&SidecarUpdateCheck::update_available>("update_available"),
             field<&SidecarUpdateCheck::min_app_satisfied>("min_app_satisfied"),
             field<&SidecarUpdateCheck::notes>("notes", Rule::Optional),
             field<&SidecarUpdateCheck::error>("error", Rule::Optional))
VELMORA_DECL(SidecarVersions, field<&SidecarVersions::server>("server", Rule::Optional),
             field<&SidecarVersions::kb>("kb", Rule::Optional))
VELMORA_DECL(SidecarUpgrade, field<&SidecarUpgrade::name>("name"),
             field<&SidecarUpgrade::from>("from", Rule::Optional), field<&SidecarUpgrade::to>("to"))
VELMORA_DECL(SidecarFailure, field<&SidecarFailure::name>("name"), field<&SidecarFailure::error>("error"))
VELMORA_DECL(SidecarInstallReport, field<&SidecarInstallReport::installed>("installed"),
             field<&SidecarInstallReport::failed>("failed"))
VELMORA_DECL(AppFeedPlatform, field<&AppFeedPlatform::url>("url"),
             field<&AppFeedPlatform::size>("size", Rule::Optional),
             field<&AppFeedPlatform::signature>("signature"))
VELMORA_DECL(AppUpdateFeed, field<&AppUpdateFeed::version>("version"),
             field<&AppUpdateFeed::notes>("notes", Rule::Optional),
             field<&AppUpdateFeed::pub_date>("pub_date", Rule::Optional),
             field<&AppUpdateFeed::platforms>("platforms"))
VELMORA_DECL(AppUpdateInfo, field<&AppUpdateInfo::version>("version"), field<&AppUpdateInfo::notes>("notes"),
             field<&AppUpdateInfo::pub_date>("pub_date"), field<&AppUpdateInfo::signature>("signature"),
             field<&AppUpdateInfo::url>("url"))
VELMORA_DECL(AppUpdateStatus, field<&AppUpdateStatus::available>("available"),
             field<&AppUpdateStatus::current_version>("current_version"),
             field<&AppUpdateStatus::latest_version>("latest_version", Rule::Optional),
             field<&AppUpdateStatus::update_info>("update_info", Rule::Optional),
             field<&AppUpdateStatus::checking>("checking"), field<&AppUpdateStatus::downloading>("downloading"),
             field<&AppUpdateStatus::download_progress>("download_progress"),
             field<&AppUpdateStatus::error>("error", Rule::Optional))
#undef VELMORA_DECL
}  // namespace json

}  // namespace velmora::shell
