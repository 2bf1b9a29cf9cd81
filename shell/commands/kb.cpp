#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> kb_commands() {
  return {
      pending("kb_rebuild_indexes_stream", {}),
      pending("kb_get_index_stats", {}),
      pending("kb_delete_prompt", {"id"}),
      pending("kb_create_prompt", {"payload"}),
      pending("kb_list_prompts", {}),
      pending("kb_generation_stats", {"query"}),
      pending("kb_list_generations", {"query"}),
      pending("kb_stream_assist", {"payload"}),
      pending("kb_stream_summary", {"payload"}),
      pending("kb_stream_title", {"payload"}),
      pending("kb_generate_image", {"payload"}),
      pending("kb_get_knowledge_base", {"id"}),
      pending("kb_list_knowledge_bases", {}),
      pending("kb_inject_master_key", {}),
      pending("kb_health", {}),
      pending("kb_get_connection", {}),
      pending("kb_rebuild_indexes", {"newDim"}),
      pending("kb_generate_image_prompts", {"payload"}),
      pending("kb_generate_assist", {"payload"}),
      pending("kb_generate_summary", {"payload"}),
      pending("kb_generate_title", {"payload"}),
      pending("kb_test_llm", {"payload"}),
      pending("kb_discover_llm_models", {"payload"}),
      pending("kb_activate_llm_config", {"id"}),
      pending("kb_delete_llm_config", {"id"}),
      pending("kb_latest_llm_config", {}),
      pending("kb_list_llm_configs", {}),
      pending("kb_create_llm_config", {"body"}),
      pending("kb_search", {"kbId", "payload"}),
      pending("kb_delete_feed", {"kbId", "feedId"}),
      pending("kb_set_feed_enabled", {"kbId", "feedId", "enabled"}),
      pending("kb_fetch_feed", {"kbId", "feedId", "body"}),
      pending("kb_get_feed", {"kbId", "feedId"}),
      pending("kb_list_feeds", {"kbId", "current", "size"}),
      pending("kb_create_feed", {"kbId", "body"}),
      pending("kb_delete_article", {"kbId", "articleId"}),
      pending("kb_get_article_status", {"kbId", "articleId"}),
      pending("kb_list_articles", {"kbId"}),
      pending("kb_import_article_url", {"kbId", "body"}),
      pending("kb_import_article", {"kbId", "body"}),
      pending("kb_delete_knowledge_base", {"id"}),
      pending("kb_update_knowledge_base", {"id", "body"}),
      pending("kb_create_knowledge_base", {"body"}),
  };
}

}  // namespace velmora::shell::commands
