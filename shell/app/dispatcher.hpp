#pragma once
// The command dispatcher: exact, byte-for-byte matching of the command name
// against the table; known commands start as tasks (get_system_info runs in
// place); unknown ones are left unanswered for the framework to reject.
#include <string_view>
#include <vector>

#include "shell/lib/command.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell {

// Every command of the page, once each.
const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);

// Handled: the command was started (or answered, for the in-place one).
// Not handled: the invocation is left unanswered.
bool invoke_dispatch(platform::App& app, platform::Invocation& inv);

}  // namespace velmora::shell
