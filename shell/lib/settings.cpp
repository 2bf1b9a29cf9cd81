#include "shell/lib/settings.hpp"

#include "shell/lib/store_file.hpp"

namespace velmora::shell {

namespace {
// A damaged settings file is moved aside and the defaults apply.
auto open_settings(platform::App& app) { return open_store_moving_aside(app, std::string(kSettingsStore), "[settings]"); }
}  // namespace

AppResult<AppSettings> read_settings(platform::App& app) {
  auto store = open_settings(app);
  if (!store) return unexpected(AppError::message(store.error()));
  AppSettings s;
  if (auto v = (*store)->get("theme"); v && v->is_string()) s.theme = v->get<std::string>();
  if (auto v = (*store)->get("autostart"); v && v->is_boolean()) s.autostart = v->get<bool>();
  if (auto v = (*store)->get("close_to_tray"); v && v->is_boolean()) s.close_to_tray = v->get<bool>();
  return s;
}

bool close_to_tray(platform::App& app) {
  auto store = open_settings(app);
  if (!store) return true;
  auto v = (*store)->get("close_to_tray");
  return !(v && v->is_boolean() && !v->get<bool>());
}

AppResult<std::string> get_settings(platform::App& app) {
  auto s = read_settings(app);
  if (!s) return unexpected(s.error());
  return json::to_json_text(*s);
}

AppResult<std::string> update_settings(platform::App& app, const UpdateSettingsInput& input) {
  if (input.theme && *input.theme != "light" && *input.theme != "dark" && *input.theme != "system")
    return unexpected(AppError::invalid_argument("主题值无效，必须为 light、dark 或 system"));
  auto store = open_settings(app);
  if (!store) return unexpected(AppError::message(store.error()));
  auto& s = **store;
  if (input.theme) s.set("theme", *input.theme);
  if (input.autostart) {
    s.set("autostart", *input.autostart);
    if (!app.set_autostart(*input.autostart)) return unexpected(AppError::message("开机自启设置失败"));
  }
  if (input.close_to_tray) s.set("close_to_tray", *input.close_to_tray);
  if (!s.save()) return unexpected(AppError::message("设置保存失败"));
  return std::string("null");
}

}  // namespace velmora::shell
