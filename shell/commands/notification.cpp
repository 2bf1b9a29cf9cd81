#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> notification_commands() {
  return {
      pending("clear_all_notifications", {}),
      pending("clear_read_notifications", {}),
      pending("mark_all_read", {}),
      pending("mark_notification_read", {"id"}),
      pending("get_notifications", {}),
  };
}

}  // namespace velmora::shell::commands
