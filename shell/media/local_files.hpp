#pragma once
// The editor's and media commands' files: the replacement of a user's file,
// the data folders under ~/.Velmora, the refusal of a path holding a NUL.
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"
#include "velmora/common/expected.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell::media {

// Replaces the file's content as a write in place would, but through a
// temporary file in the same folder, synced and renamed over the target: a
// symbolic link is followed to its target, the target's mode is kept, a new
// file gets 0666 less the umask, a directory or a file we may not write is
// refused. A folder that refuses new files, and a device or FIFO, get the
// content written in place instead. No folder is created.
expected<void, FileFailure> replace_file_content(const std::string& path, std::string_view data);

// `$HOME/.Velmora/<name>`, created with its missing parents. nullopt with
// `no_home` set when the system reports no home directory.
struct DataFolder {
  std::optional<std::string> path;
  bool no_home = false;
  std::string error;  // the creation failure, when path is none and a home exists
};
DataFolder user_data_folder(std::string_view name);

// A path text holding a NUL names, to the system, only the file before the
// NUL. Such a path is refused whole, before any check: the command's failure
// text `prefix` ("读取文件失败: ") with the reason.
std::optional<AppError> nul_in_path(std::string_view path, std::string_view prefix);

}  // namespace velmora::shell::media
