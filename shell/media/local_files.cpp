/*
 * Adapts the common file helpers to the media commands, turning their outcomes into results a
 * command can report.
 */
#include "shell/media/local_files.hpp"

#include "velmora/common/files.hpp"

namespace velmora::shell::media {

expected<void, FileFailure> replace_file_content(const std::string& path, std::string_view data) {
  return replace_file(path, data, ReplaceOptions::user_file());
}

DataFolder user_data_folder(std::string_view name) {
  DataFolder out;
  auto home = home_dir();
  // `error` stays empty here, so callers tell this case from a failed creation by `no_home`.
  if (!home) {
    out.no_home = true;
    return out;
  }
  std::string dir = *home + "/.Velmora/" + std::string(name);
  if (auto made = make_dirs(dir, 0755); !made) {
    out.error = made.error();
    return out;
  }
  out.path = std::move(dir);
  return out;
}

std::optional<AppError> nul_in_path(std::string_view path, std::string_view prefix) {
  // The view knows its length, so the search sees past a NUL: "a.txt", NUL, ".png" is refused
  // instead of opening "a.txt".
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return AppError::message(std::string(prefix) + "路径中含有 NUL 字符");
}

}  // namespace velmora::shell::media
