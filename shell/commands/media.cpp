#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> media_commands() {
  return {
      pending("upload_image_bytes_to_daemon", {"data", "ext"}),
      pending("save_image_bytes", {"data", "ext"}),
      pending("upload_image_to_daemon", {"sourcePath"}),
      pending("save_image", {"sourcePath"}),
      pending("write_text_file_utf8", {"path", "content"}),
      pending("read_text_file_utf8", {"path"}),
      pending("read_file_base64", {"path"}),
  };
}

}  // namespace velmora::shell::commands
