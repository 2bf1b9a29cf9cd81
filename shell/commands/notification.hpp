#pragma once
// The notification commands; each answers the JSON text of its result.
#include <string>

#include "shell/models/app_error.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell {

AppResult<std::string> get_notifications(platform::App& app);
AppResult<std::string> mark_notification_read(platform::App& app, const std::string& id);
AppResult<std::string> mark_all_read(platform::App& app);
AppResult<std::string> clear_read_notifications(platform::App& app);
AppResult<std::string> clear_all_notifications(platform::App& app);

}  // namespace velmora::shell
