#pragma once
// The command groups; each lists its commands with their page-argument keys.
#include <vector>

#include "shell/lib/command.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> account_commands();
std::vector<CommandEntry> article_commands();
std::vector<CommandEntry> category_commands();
std::vector<CommandEntry> dashboard_commands();
std::vector<CommandEntry> editor_style_commands();
std::vector<CommandEntry> fingerprint_commands();
std::vector<CommandEntry> image_hosting_commands();
std::vector<CommandEntry> kb_commands();
std::vector<CommandEntry> media_commands();
std::vector<CommandEntry> notification_commands();
std::vector<CommandEntry> pandoc_commands();
std::vector<CommandEntry> plat_set_commands();
std::vector<CommandEntry> proxy_commands();
std::vector<CommandEntry> publish_commands();
std::vector<CommandEntry> service_commands();
std::vector<CommandEntry> settings_commands();
std::vector<CommandEntry> system_commands();
std::vector<CommandEntry> update_commands();
std::vector<CommandEntry> user_commands();
std::vector<CommandEntry> webhook_commands();

}  // namespace velmora::shell::commands
