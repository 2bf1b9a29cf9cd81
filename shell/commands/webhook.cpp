// The webhook the backend keeps for the user: read, save, test.
#include "shell/models/webhook.hpp"
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

CommandResult get_webhook_config(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto cfg = get_json<WebhookConfig>(*client, "/webhook/config");
  if (!cfg) return unexpected(cfg.error());
  return reply_value(cfg->value_or(WebhookConfig{}));
}

CommandResult save_webhook_config(CommandEnv& env, SaveWebhookConfigBody body) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto saved = post_json<WebhookConfig>(*client, "/webhook/config", body);
  if (!saved) return unexpected(saved.error());
  if (!*saved) return unexpected(AppError::message("保存 Webhook 配置失败"));
  return reply_value(**saved);
}

CommandResult test_webhook(CommandEnv& env) {
  return acknowledged(env,
                      [](const DaemonClient& c) { return post_json(c, "/webhook/test", nlohmann::json::object()); });
}

}  // namespace

std::vector<CommandEntry> webhook_commands() {
  return {
      command<&test_webhook>("test_webhook", {}),
      command<&save_webhook_config>("save_webhook_config", {"body"}),
      command<&get_webhook_config>("get_webhook_config", {}),
  };
}

}  // namespace velmora::shell::commands
