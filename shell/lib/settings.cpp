/*
 * Reads the shell's settings, asking for the store anew on each call instead of keeping a copy.
 * Each value is checked for its JSON type separately, so a wrong one loses only itself to its
 * default.
 */
#include "shell/lib/settings.hpp"

#include "shell/lib/store_file.hpp"

namespace velmora::shell {

// A damaged settings file is moved aside and the defaults apply.
expected<std::shared_ptr<platform::Store>, std::string> open_settings_store(platform::App& app) {
  return open_store_moving_aside(app, std::string(kSettingsStore), "[settings]");
}

AppResult<AppSettings> read_settings(platform::App& app) {
  auto store = open_settings_store(app);
  if (!store) return unexpected(AppError::message(store.error()));
  AppSettings s;
  if (auto v = (*store)->get("theme"); v && v->is_string()) s.theme = v->get<std::string>();
  if (auto v = (*store)->get("autostart"); v && v->is_boolean()) s.autostart = v->get<bool>();
  if (auto v = (*store)->get("close_to_tray"); v && v->is_boolean()) s.close_to_tray = v->get<bool>();
  return s;
}

bool close_to_tray(platform::App& app) {
  auto store = open_settings_store(app);
  // The plain bool leaves no room for an error, so this gives the default that AppSettings has.
  if (!store) return true;
  auto v = (*store)->get("close_to_tray");
  return !(v && v->is_boolean() && !v->get<bool>());
}

}  // namespace velmora::shell
