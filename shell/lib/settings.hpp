#pragma once
// The shell's own settings in the store file settings.json: `theme`,
// `autostart` (also applied through the autostart entry) and
// `close_to_tray`. A stored value of another JSON type reads as the default.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"
#include "shell/models/json/record.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell {

inline constexpr std::string_view kSettingsStore = "settings.json";

struct AppSettings {
  std::string theme = "system";
  bool autostart = false;
  bool close_to_tray = true;
};

struct UpdateSettingsInput {
  std::optional<std::string> theme;
  std::optional<bool> autostart;
  std::optional<bool> close_to_tray;
};

namespace json {
template <>
struct RecordTraits<AppSettings> {
  static const RecordDecl<AppSettings>& decl() {
    using S = AppSettings;
    static const RecordDecl<S> d{
        "AppSettings",
        {field<&S::theme>("theme"), field<&S::autostart>("autostart"), field<&S::close_to_tray>("close_to_tray")}};
    return d;
  }
};
template <>
struct RecordTraits<UpdateSettingsInput> {
  static const RecordDecl<UpdateSettingsInput>& decl() {
    using S = UpdateSettingsInput;
    static const RecordDecl<S> d{
        "UpdateSettingsInput",
        {field<&S::theme>("theme", Rule::Optional), field<&S::autostart>("autostart", Rule::Optional),
         field<&S::close_to_tray>("close_to_tray", Rule::Optional)}};
    return d;
  }
};
}  // namespace json

// The settings as stored, defaults filled in.
AppResult<AppSettings> read_settings(platform::App& app);
// True unless settings.json holds the JSON boolean false under close_to_tray
// (a store that does not open counts as true).
bool close_to_tray(platform::App& app);
// The store settings.json; a damaged file is moved aside and it opens empty.
expected<std::shared_ptr<platform::Store>, std::string> open_settings_store(platform::App& app);

}  // namespace velmora::shell
