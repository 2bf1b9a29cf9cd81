#include "shell/commands/commands.hpp"
#include "shell/models/webhook.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

// The backend keeps the style sheet; no record is the default one.
CommandResult get_editor_style_config(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto config = get_json<EditorStyleConfig>(*client, "/editor/style");
  if (!config) return unexpected(config.error());
  return reply_value(config->value_or(EditorStyleConfig{}));
}

CommandResult save_editor_style_config(CommandEnv& env, std::string custom_css) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto config = post_json<EditorStyleConfig>(*client, "/editor/style", SaveEditorStyleBody{std::move(custom_css)});
  if (!config) return unexpected(config.error());
  if (!*config) return unexpected(AppError::message("保存编辑器自定义 CSS 失败"));
  return reply_value(**config);
}

}  // namespace

std::vector<CommandEntry> editor_style_commands() {
  return {
      command<&save_editor_style_config>("save_editor_style_config", {"customCss"}),
      command<&get_editor_style_config>("get_editor_style_config", {}),
  };
}

}  // namespace velmora::shell::commands
