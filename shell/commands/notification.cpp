#include "shell/commands/commands.hpp"
#include "shell/lib/notifications.hpp"

namespace velmora::shell::commands {

namespace {
CommandResult get_all(CommandEnv& env) { return get_notifications(env.app); }
CommandResult mark_one(CommandEnv& env, std::string id) { return mark_notification_read(env.app, id); }
CommandResult mark_all(CommandEnv& env) { return mark_all_read(env.app); }
CommandResult clear_read(CommandEnv& env) { return clear_read_notifications(env.app); }
CommandResult clear_all(CommandEnv& env) { return clear_all_notifications(env.app); }
}  // namespace

std::vector<CommandEntry> notification_commands() {
  return {
      command<&clear_all>("clear_all_notifications", {}),
      command<&clear_read>("clear_read_notifications", {}),
      command<&mark_all>("mark_all_read", {}),
      command<&mark_one>("mark_notification_read", {"id"}),
      command<&get_all>("get_notifications", {}),
  };
}

}  // namespace velmora::shell::commands
