#include "shell/commands/commands.hpp"
#include "shell/commands/system_info.hpp"

namespace velmora::shell::commands {

namespace {
CommandResult get_system_info(CommandEnv&) {
  auto info = gather_system_info();
  if (!info) return unexpected(AppError::system_info_failed());
  return reply_value(*info);
}
}  // namespace

std::vector<CommandEntry> system_commands() {
  return {
      // Runs in place on the delivering thread: a few quick system queries.
      command<&get_system_info>("get_system_info", {}, true),
      pending("open_data_dir", {}),
      pending("open_external_url", {"url"}),
      pending("sys_import", {"path"}),
      pending("sys_export", {"path"}),
  };
}

}  // namespace velmora::shell::commands
