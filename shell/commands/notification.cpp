/*
 * Loads, edits or replaces the stored notification list and turns the outcome into JSON text.
 * Edits are handed as a function to change_notifications, which gives it the list to modify in
 * place, and null_or_error turns the outcome into a reply. The wrappers in the commands namespace
 * pass on only the app from the environment, and the table at the end ties them to their command
 * names.
 */
#include "shell/commands/notification.hpp"

#include <algorithm>

#include "shell/commands/commands.hpp"
#include "shell/lib/notifications.hpp"

namespace velmora::shell {

namespace {
// A void success has no value to serialize, so it becomes the bare JSON literal null; an error
// passes through.
AppResult<std::string> null_or_error(AppResult<void> r) {
  if (!r) return unexpected(r.error());
  return std::string("null");
}
}  // namespace

AppResult<std::string> get_notifications(platform::App& app) {
  auto list = load_notifications(app);
  if (!list) return unexpected(list.error());
  return serialize_notifications(*list);
}

// Marks the first entry with this id. An unknown id changes nothing and still answers null, so the
// caller cannot tell a miss from a hit.
AppResult<std::string> mark_notification_read(platform::App& app, const std::string& id) {
  return null_or_error(change_notifications(app, [&](std::vector<Notification>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Notification& n) { return n.id == id; });
    if (it != list.end()) it->read = true;
  }));
}

AppResult<std::string> mark_all_read(platform::App& app) {
  return null_or_error(change_notifications(app, [](std::vector<Notification>& list) {
    for (auto& n : list) n.read = true;
  }));
}

AppResult<std::string> clear_read_notifications(platform::App& app) {
  return null_or_error(change_notifications(
      app, [](std::vector<Notification>& list) { std::erase_if(list, [](const Notification& n) { return n.read; }); }));
}

// Saves an empty list directly instead of filtering, so unread entries go too.
AppResult<std::string> clear_all_notifications(platform::App& app) {
  return null_or_error(save_notifications(app, {}));
}

namespace commands {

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

}  // namespace commands
}  // namespace velmora::shell
