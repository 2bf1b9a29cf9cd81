#include <sys/stat.h>

#include "shell/commands/commands.hpp"
#include "shell/commands/system_info.hpp"
#include "shell/media/local_files.hpp"
#include "shell/server/client.hpp"
#include "shell/server/sidecars.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {
CommandResult get_system_info(CommandEnv&) {
  auto info = gather_system_info();
  if (!info) return unexpected(AppError::system_info_failed());
  return reply_value(*info);
}

// The backend reads or writes the file at `path`; the shell forwards the
// text unchanged and never looks at the file.
CommandResult transfer(CommandEnv& env, std::string_view route, const std::string& path, const char* none_text) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto result = post_json_multi_table(*client, route, nlohmann::json{{"path", path}});
  if (!result) return unexpected(result.error());
  if (!*result) return unexpected(AppError::message(none_text));
  return reply_value(**result);
}

CommandResult sys_export(CommandEnv& env, std::string path) {
  if (auto refused = media::nul_in_path(path, "写入文件失败: ")) return unexpected(std::move(*refused));
  return transfer(env, "/sys/export", path, "导出失败：服务未返回数据");
}

CommandResult sys_import(CommandEnv& env, std::string path) {
  if (auto refused = media::nul_in_path(path, "读取文件失败: ")) return unexpected(std::move(*refused));
  return transfer(env, "/sys/import", path, "导入失败：服务未返回数据");
}

// Only a directory is opened, so that a file in its place never reaches
// that file's own handler.
CommandResult open_data_dir(CommandEnv& env) {
  auto home = home_dir();
  if (!home) return unexpected(AppError::message("无法获取用户主目录"));
  std::string dir = *home + "/.Velmora";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unexpected(AppError::message("数据目录不存在"));
  if (auto r = env.app.open_path(utf8_lossy(dir)); !r) return unexpected(AppError::message("打开目录失败: " + r.error()));
  return reply_null();
}

CommandResult open_external_url(CommandEnv& env, std::string url) {
  std::string_view u = trim_unicode_space(url);
  if (!u.starts_with("http://") && !u.starts_with("https://"))
    return unexpected(AppError::invalid_argument("仅支持 http/https 链接"));
  if (auto r = env.app.open_url(u); !r) return unexpected(AppError::message("打开链接失败: " + r.error()));
  return reply_null();
}

}  // namespace

std::vector<CommandEntry> system_commands() {
  return {
      // Runs in place on the delivering thread: a few quick system queries.
      command<&get_system_info>("get_system_info", {}, true),
      command<&open_data_dir>("open_data_dir", {}),
      command<&open_external_url>("open_external_url", {"url"}),
      command<&sys_import>("sys_import", {"path"}),
      command<&sys_export>("sys_export", {"path"}),
  };
}

}  // namespace velmora::shell::commands
