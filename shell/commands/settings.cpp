/*
 * Reads the settings as JSON text and applies partial updates to them. An update changes only the
 * fields that are present, gathers them in one store object and saves once at the end.
 */
#include "shell/commands/settings.hpp"

#include "shell/commands/commands.hpp"

namespace velmora::shell {

AppResult<std::string> get_settings(platform::App& app) {
  auto s = read_settings(app);
  if (!s) return unexpected(s.error());
  return json::to_json_text(*s);
}

AppResult<std::string> update_settings(platform::App& app, const UpdateSettingsInput& input) {
  // Checked before the store is opened, so an invalid theme changes nothing. An absent theme skips
  // the check.
  if (input.theme && *input.theme != "light" && *input.theme != "dark" && *input.theme != "system")
    return unexpected(AppError::invalid_argument("主题值无效，必须为 light、dark 或 system"));
  auto store = open_settings_store(app);
  if (!store) return unexpected(AppError::message(store.error()));
  auto& s = **store;
  if (input.theme) s.set("theme", *input.theme);
  if (input.autostart) {
    s.set("autostart", *input.autostart);
    if (!app.set_autostart(*input.autostart)) return unexpected(AppError::message("开机自启设置失败"));
  }
  if (input.close_to_tray) s.set("close_to_tray", *input.close_to_tray);
  // One save covers all the fields set above. It also runs when the input holds no field at all.
  if (!s.save()) return unexpected(AppError::message("设置保存失败"));
  return std::string("null");
}

namespace commands {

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

}  // namespace commands
}  // namespace velmora::shell
