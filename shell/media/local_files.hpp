#pragma once
// Whole-file reads and writes of the editor and media commands, with the
// system's error number kept so that callers tell a missing file apart.
#include <optional>
#include <string>
#include <string_view>

#include "shell/lib/app_error.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell::media {

struct FileError {
  int code = 0;         // errno; ENOMEM when the content did not fit in memory
  std::string message;  // the system's text for it
  bool not_found() const;
};

// The whole file. Never throws: an allocation failure is an ENOMEM error.
expected<std::string, FileError> read_whole_file(const std::string& path);

// Replaces the file's content: a temporary file in the same folder, synced
// and renamed over the target (a symbolic link is followed to its target,
// the target's mode is kept, a new file gets 0666 less the umask). A folder
// that refuses new files gets the content written in place instead. No
// folder is created.
expected<void, FileError> replace_file_content(const std::string& path, std::string_view data);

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
