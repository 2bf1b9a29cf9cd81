/*
 * Routes an invocation by command name to its table entry and runs it, either on the calling
 * thread or in a spawned task. build_table joins the command groups once, and index maps names to
 * pointers into that table, which therefore must not change afterwards. Results travel through the
 * Reply handed to the command, so the return value of invoke_dispatch tells only whether the name
 * was known.
 */
#include "shell/app/dispatcher.hpp"

#include <memory>
#include <unordered_map>

#include "shell/commands/commands.hpp"
#include "shell/lib/tasks.hpp"

namespace velmora::shell {

namespace {

// Names outside 9 to 28 bytes are turned away before the hash lookup, so a new command with a
// shorter or longer name is found only once these bounds are widened.
constexpr std::size_t kShortestName = 9;
constexpr std::size_t kLongestName = 28;

std::vector<CommandEntry> build_table() {
  std::vector<CommandEntry> all;
  for (auto group : {commands::system_commands,       commands::service_commands,
                     commands::account_commands,      commands::category_commands,
                     commands::proxy_commands,        commands::plat_set_commands,
                     commands::fingerprint_commands,  commands::article_commands,
                     commands::editor_style_commands, commands::media_commands,
                     commands::pandoc_commands,       commands::publish_commands,
                     commands::user_commands,         commands::settings_commands,
                     commands::dashboard_commands,    commands::image_hosting_commands,
                     commands::notification_commands, commands::webhook_commands,
                     commands::update_commands,       commands::kb_commands}) {
    auto part = group();
    all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return all;
}

const std::unordered_map<std::string_view, const CommandEntry*>& index() {
  static const auto* idx = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandEntry*>();
    // emplace keeps the first entry when a name occurs twice, so the earlier group in build_table
    // wins.
    for (const auto& e : command_table()) m->emplace(e.name, &e);
    return m;
  }();
  return *idx;
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = build_table();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const auto& idx = index();
  auto it = idx.find(name);
  return it == idx.end() ? nullptr : it->second;
}

bool invoke_dispatch(platform::App& app, platform::Invocation& inv) {
  const CommandEntry* entry = find_command(inv.command);
  if (!entry) return false;
  AppState& state = app.state<AppState>();
  if (entry->in_place) {
    CommandEnv env{state, app, entry->name, inv.window};
    entry->run(*entry, env, inv.payload, inv.reply);
    return true;
  }
  struct Work {
    platform::InvokePayload payload;
    platform::Reply reply;
    std::string window;
  };
  // The task can run after inv is gone, so payload, reply and window move into shared storage that
  // the closure keeps alive. The app and its state are captured as plain pointers and must outlive
  // the task.
  auto work = std::make_shared<Work>(Work{std::move(inv.payload), std::move(inv.reply), std::move(inv.window)});
  platform::App* app_ptr = &app;
  AppState* state_ptr = &state;
  spawn_task([entry, work, app_ptr, state_ptr] {
    CommandEnv env{*state_ptr, *app_ptr, entry->name, work->window};
    entry->run(*entry, env, work->payload, work->reply);
  });
  return true;
}

}  // namespace velmora::shell
