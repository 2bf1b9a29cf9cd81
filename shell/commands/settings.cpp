#include "shell/commands/commands.hpp"
#include "shell/lib/settings.hpp"

namespace velmora::shell::commands {

namespace {
CommandResult update(CommandEnv& env, UpdateSettingsInput input) { return update_settings(env.app, input); }
CommandResult get(CommandEnv& env) { return get_settings(env.app); }
}  // namespace

std::vector<CommandEntry> settings_commands() {
  return {
      command<&update>("update_settings", {"input"}),
      command<&get>("get_settings", {}),
  };
}

}  // namespace velmora::shell::commands
