#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> plat_set_commands() {
  return {
      pending("delete_plat_set", {"id"}),
      pending("toggle_plat_set_enable", {"id"}),
      pending("set_plat_set_default", {"id"}),
      pending("update_plat_set", {"id", "name", "description", "platformId", "setting"}),
      pending("create_plat_set", {"name", "description", "platformId", "setting"}),
      pending("get_plat_sets", {"platformId"}),
  };
}

}  // namespace velmora::shell::commands
