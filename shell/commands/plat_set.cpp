// Platform settings sets the backend keeps; the settings value is passed
// through untouched.
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/models/platform.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

// A failed request returns its own error. Otherwise plat_set_items_from_raw gets the whole
// optional, so turning an absent list into a reply is that function's job.
CommandResult get_plat_sets(CommandEnv& env, std::uint64_t platform_id) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto raw = get_json<std::vector<PlatSetRaw>>(*client, id_path("/platSet/list/", platform_id));
  if (!raw) return unexpected(raw.error());
  return reply_value(plat_set_items_from_raw(std::move(*raw)));
}

// The lambda moves name and description into the body, so it may run only once; a second run would
// post moved-from strings. It also borrows the parameters by reference and so must run before this
// function returns. An absent setting is handed on as absent, not replaced by a default.
CommandResult create_plat_set(CommandEnv& env, std::string name, std::string description, std::uint64_t platform_id,
                              std::optional<nlohmann::json> setting) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/platSet/create",
                     plat_set_body(std::move(name), std::move(description), platform_id, setting));
  });
}

// The id goes into the path, while the body is built just as for create; platform_id must
// therefore be given on an update too.
CommandResult update_plat_set(CommandEnv& env, std::uint64_t id, std::string name, std::string description,
                              std::uint64_t platform_id, std::optional<nlohmann::json> setting) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/platSet/update/", id),
                     plat_set_body(std::move(name), std::move(description), platform_id, setting));
  });
}

// The path already names the target, so the body is an empty JSON object.
CommandResult set_plat_set_default(CommandEnv& env, std::uint64_t id) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/platSet/default/", id), nlohmann::json::object());
  });
}

// No on or off value is sent, so the caller cannot request a particular state from here.
CommandResult toggle_plat_set_enable(CommandEnv& env, std::uint64_t id) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/platSet/enable/", id), nlohmann::json::object());
  });
}

CommandResult delete_plat_set(CommandEnv& env, std::uint64_t id) {
  return acknowledged(env, [&](const DaemonClient& c) { return delete_json(c, id_path("/platSet/delete/", id)); });
}

}  // namespace

// The names stand in the order of each function's parameters after env. Since name and description
// are both strings, swapping them in one place only would still compile and mix up the values.
std::vector<CommandEntry> plat_set_commands() {
  return {
      command<&delete_plat_set>("delete_plat_set", {"id"}),
      command<&toggle_plat_set_enable>("toggle_plat_set_enable", {"id"}),
      command<&set_plat_set_default>("set_plat_set_default", {"id"}),
      command<&update_plat_set>("update_plat_set", {"id", "name", "description", "platformId", "setting"}),
      command<&create_plat_set>("create_plat_set", {"name", "description", "platformId", "setting"}),
      command<&get_plat_sets>("get_plat_sets", {"platformId"}),
  };
}

}  // namespace velmora::shell::commands
