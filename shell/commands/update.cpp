#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> update_commands() {
  return {
      pending("cancel_sidecar_update", {}),
      pending("install_sidecar_update", {}),
      pending("check_sidecar_update", {}),
      pending("get_sidecar_versions", {}),
      pending("install_update", {}),
      pending("check_for_update", {}),
  };
}

}  // namespace velmora::shell::commands
