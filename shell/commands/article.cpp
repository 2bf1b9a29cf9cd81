#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> article_commands() {
  return {
      pending("prepare_save_article", {"tempId", "title", "desc", "files", "content", "markdown"}),
      pending("save_article", {"tempId", "title", "desc", "files", "autoThumb", "thumb"}),
      pending("get_pending_save_data", {}),
      pending("open_edit_video", {"id"}),
      pending("open_edit_graph_text", {"id"}),
      pending("open_create_video", {}),
      pending("open_create_graph_text", {}),
      pending("open_article_editor", {"id"}),
      pending("delete_article", {"id"}),
      pending("update_article", {"id", "title", "desc", "files", "thumb"}),
      pending("create_video", {"title", "desc", "files", "thumb"}),
      pending("create_graph_text", {"title", "desc", "files", "thumb"}),
      pending("create_article", {"title"}),
      pending("get_article", {"id"}),
      pending("get_article_list", {"params"}),
  };
}

}  // namespace velmora::shell::commands
