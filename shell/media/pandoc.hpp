#pragma once
// pandoc, the document converter that the backend runs: the one installed
// copy in ~/.Velmora/bin, a shipped copy put there when it is missing, its
// status, and its verified installation from the release server.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/app_error.hpp"
#include "shell/models/results.hpp"
#include "shell/sidecars/update/download.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// Where a shipped copy is searched (never PATH).
struct PandocSearch {
  std::string exe_dir;                                               // empty: unknown
  std::function<expected<std::string, std::string>()> resource_dir;  // asked only when needed
};
PandocSearch default_pandoc_search(platform::App& app);

// bin_dir joined with "pandoc"; none without a home directory.
std::optional<std::string> installed_pandoc_path();
// Copies the first shipped copy into bin_dir when none is installed; the
// copy goes to a temporary name first, so a partial copy never counts.
void locate_pandoc(const PandocSearch& where);
void locate_pandoc(platform::App& app);
bool has_installed_pandoc();
PandocStatus installed_pandoc_status();

// <release origin>/pandoc/pandoc-<target triple>; its signature beside it with ".sig".
std::string pandoc_download_url(platform::App& app);

struct PandocInstallTuning {
  DownloadLimits download;
  // Runs once the transfer has ended, before the cancellation is looked at again.
  std::function<void()> after_transfer;
};

// Single flight through AppState::pandoc_install_cancel. The signature
// beside the file is fetched first, the download verified against the
// update key before it is moved into place with mode 0755; on success
// pandoc-install-done carries the answer.
AppResult<PandocStatus> install_pandoc(platform::App& app, AppState& state, const PandocInstallTuning& tuning = {});
void cancel_pandoc_install(AppState& state);

// The document formats of the conversions, in the order of the messages.
const std::vector<std::string_view>& pandoc_import_formats();
const std::vector<std::string_view>& pandoc_export_formats();
// "不支持的文件格式，仅支持：docx, html, ..." when the extension is not listed.
AppResult<void> check_document_format(std::string_view path, const std::vector<std::string_view>& allowed);

}  // namespace velmora::shell
