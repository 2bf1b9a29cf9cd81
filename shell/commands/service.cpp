#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> service_commands() {
  return {
      pending("show_main_window", {}),
      pending("get_daemon_status", {}),
      pending("get_server_status", {}),
  };
}

}  // namespace velmora::shell::commands
