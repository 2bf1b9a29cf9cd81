// The image-hosting configuration the backend keeps: read, save, try out.
#include "shell/models/image_hosting.hpp"
#include "shell/commands/commands.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

// Byte for byte: no trimming, case matters.
AppResult<void> validate_image_host_provider(const std::string& provider) {
  for (const char* p : {"github", "s3", "smms", "picgo"})
    if (provider == p) return {};
  // The comparison is exact, so "s3" passes while "S3" or "s3 " is refused, and so is an empty
  // provider.
  return unexpected(AppError::invalid_argument("图床类型无效，必须为 github、s3、smms 或 picgo"));
}

CommandResult get_image_hosting_config(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  // A successful answer can still hold no configuration. That case is no error here: the caller
  // gets the default configuration and needs no branch for a first run.
  auto cfg = get_json<ImageHostingConfig>(*client, "/imageHost/config");
  if (!cfg) return unexpected(cfg.error());
  return reply_value(cfg->value_or(default_image_hosting_config()));
}

CommandResult save_image_hosting_config(CommandEnv& env, ImageHostingConfig body) {
  // The provider is checked before the client is looked up, so a bad name gives the
  // invalid-argument error even when the backend cannot be reached.
  if (auto v = validate_image_host_provider(body.provider); !v) return unexpected(v.error());
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto saved = post_json<ImageHostingConfig>(*client, "/imageHost/config", body);
  if (!saved) return unexpected(saved.error());
  // Unlike the read above, a save answered without data counts as a failure. On success the caller
  // gets the configuration the backend sent back, not a copy of its own body.
  if (!*saved) return unexpected(AppError::message("保存图床配置失败"));
  return reply_value(**saved);
}

CommandResult test_image_hosting_config(CommandEnv& env, ImageHostingConfig body) {
  if (auto v = validate_image_host_provider(body.provider); !v) return unexpected(v.error());
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  // The configuration under test travels in the request itself, so this command does not save it
  // first.
  auto result = post_json<ImageHostingTestResult>(*client, "/imageHost/test", body);
  if (!result) return unexpected(result.error());
  if (!*result) return unexpected(AppError::message("图床测试未返回图片地址"));
  return reply_value(**result);
}

}  // namespace

std::vector<CommandEntry> image_hosting_commands() {
  return {
      command<&test_image_hosting_config>("test_image_hosting_config", {"body"}),
      command<&save_image_hosting_config>("save_image_hosting_config", {"body"}),
      command<&get_image_hosting_config>("get_image_hosting_config", {}),
  };
}

}  // namespace velmora::shell::commands
