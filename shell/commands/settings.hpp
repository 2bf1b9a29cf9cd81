#pragma once
// The settings commands; each answers the JSON text of its result.
#include <string>

#include "shell/lib/settings.hpp"

namespace velmora::shell {

AppResult<std::string> get_settings(platform::App& app);
AppResult<std::string> update_settings(platform::App& app, const UpdateSettingsInput& input);

}  // namespace velmora::shell
