#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> dashboard_commands() {
  return {
      pending("get_dashboard", {}),
      pending("get_overview", {}),
  };
}

}  // namespace velmora::shell::commands
