/*
 * Converts documents through the backend and manages the pandoc program that this needs. Both
 * conversion commands check their arguments first, then that pandoc is installed, and only then
 * look up the daemon client, so the first failing check decides which error the user sees. Install
 * and cancel work on the same env.state.
 */
#include <sys/stat.h>

#include <cerrno>

#include "shell/commands/commands.hpp"
#include "shell/media/local_files.hpp"
#include "shell/models/payloads.hpp"
#include "shell/models/webhook.hpp"
#include "shell/server/client.hpp"
#include "shell/server/pandoc.hpp"
#include "velmora/common/process.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {

// The shell sends the paths; the backend reads and writes the documents.
CommandResult pandoc_output(CommandEnv& env, std::string markdown, std::string file_path) {
  if (auto refused = media::nul_in_path(file_path, "写入文件失败: ")) return unexpected(std::move(*refused));
  // The trimmed text is only tested for emptiness; the markdown is sent with its own whitespace.
  if (trim_unicode_space(markdown).empty()) return unexpected(AppError::invalid_argument("内容为空，无法导出"));
  if (auto r = check_document_format(file_path, pandoc_export_formats()); !r) return unexpected(r.error());
  if (!has_installed_pandoc()) return unexpected(AppError::pandoc_not_installed());
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  // Both strings are moved into the body, so nothing below may read them. Only failure matters
  // here; the acknowledgement's content is dropped.
  auto answer =
      post_json<PandocOutputAck>(*client, "/pandoc/output", PandocOutputBody{std::move(markdown), std::move(file_path)});
  if (!answer) return unexpected(answer.error());
  return reply_null();
}

CommandResult pandoc_input(CommandEnv& env, std::string file_path) {
  // stat below takes a C string, which ends at the first NUL, so such a path would be checked
  // under a shorter name than the one posted.
  if (auto refused = media::nul_in_path(file_path, "检查文件失败: ")) return unexpected(std::move(*refused));
  if (auto r = check_document_format(file_path, pandoc_import_formats()); !r) return unexpected(r.error());
  if (!has_installed_pandoc()) return unexpected(AppError::pandoc_not_installed());
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, as in "a.md/b.docx" where a.md
    // is a plain file; for the user that is also a missing file.
    if (errno == ENOENT || errno == ENOTDIR) return unexpected(AppError::file_not_found(file_path));
    return unexpected(AppError::message("检查文件失败: " + SysError::from_errno(errno).message));
  }
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto answer = post_json<std::string>(*client, "/pandoc/input", PandocInputBody{std::move(file_path)});
  if (!answer) return unexpected(answer.error());
  // A successful request may still carry no data. The converted text is the whole point of this
  // command, so its absence is an error here.
  if (!*answer) return unexpected(AppError::message("daemon 未返回转换结果"));
  return json::quote(**answer);
}

CommandResult cancel_install(CommandEnv& env) {
  cancel_pandoc_install(env.state);
  return reply_null();
}

CommandResult install(CommandEnv& env) {
  auto status = install_pandoc(env.app, env.state);
  if (!status) return unexpected(status.error());
  return reply_value(*status);
}

// The lookup runs before the status is read, so the reply follows a new search.
CommandResult get_status(CommandEnv& env) {
  locate_pandoc(env.app);
  return reply_value(installed_pandoc_status());
}

}  // namespace

std::vector<CommandEntry> pandoc_commands() {
  return {
      command<&pandoc_output>("pandoc_output", {"markdown", "filePath"}),
      command<&pandoc_input>("pandoc_input", {"filePath"}),
      command<&cancel_install>("cancel_pandoc_install", {}),
      command<&install>("install_pandoc", {}),
      command<&get_status>("get_pandoc_status", {}),
  };
}

}  // namespace velmora::shell::commands
