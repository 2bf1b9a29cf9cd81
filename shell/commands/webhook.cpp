#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> webhook_commands() {
  return {
      pending("test_webhook", {}),
      pending("save_webhook_config", {"body"}),
      pending("get_webhook_config", {}),
  };
}

}  // namespace velmora::shell::commands
