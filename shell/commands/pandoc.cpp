#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> pandoc_commands() {
  return {
      pending("pandoc_output", {"markdown", "filePath"}),
      pending("pandoc_input", {"filePath"}),
      pending("cancel_pandoc_install", {}),
      pending("install_pandoc", {}),
      pending("get_pandoc_status", {}),
  };
}

}  // namespace velmora::shell::commands
