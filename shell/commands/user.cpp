#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> user_commands() {
  return {
      pending("set_user_sys", {"settings"}),
      pending("get_user_sys", {}),
      pending("clear_auth_state", {}),
      pending("refresh_user_info", {}),
      pending("get_user_info", {}),
      pending("verify_code", {"code"}),
      pending("update_profile", {"name", "avatar"}),
  };
}

}  // namespace velmora::shell::commands
