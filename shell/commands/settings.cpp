#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> settings_commands() {
  return {
      pending("update_settings", {"input"}),
      pending("get_settings", {}),
  };
}

}  // namespace velmora::shell::commands
