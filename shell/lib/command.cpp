#include "shell/lib/command.hpp"

namespace velmora::shell {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string raw_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the call carried raw bytes", command, key);
}

void answer(platform::Reply& reply, CommandResult&& result) {
  if (result) reply.resolve(std::move(*result));
  else reply.reject(serialize_app_error(result.error()));
}

std::string not_built_text(std::string_view command) {
  return fmt::format("the command {} is not available in this build yet", command);
}

namespace {
void run_pending(const CommandEntry& self, CommandEnv&, platform::InvokePayload& payload, platform::Reply& reply) {
  std::string err;
  for (auto key : self.keys) {
    std::optional<nlohmann::json> v;
    if (!detail::decode_arg<nlohmann::json>(payload, self.name, key, v, err)) {
      reply.reject(json::quote(err));
      return;
    }
  }
  reply.reject(serialize_app_error(AppError::message(not_built_text(self.name))));
}
}  // namespace

CommandEntry pending(std::string_view name, std::initializer_list<std::string_view> keys) {
  return CommandEntry{name, keys, false, &run_pending};
}

}  // namespace velmora::shell
