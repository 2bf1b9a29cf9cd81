#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> image_hosting_commands() {
  return {
      pending("test_image_hosting_config", {"body"}),
      pending("save_image_hosting_config", {"body"}),
      pending("get_image_hosting_config", {}),
  };
}

}  // namespace velmora::shell::commands
