#include "shell/commands/commands.hpp"
#include "shell/sidecars/update/run.hpp"
#include "shell/update/app_update.hpp"

namespace velmora::shell::commands {

namespace {

CommandResult cancel_sidecar(CommandEnv& env) {
  cancel_sidecar_update(env.state);
  return reply_null();
}

CommandResult install_sidecar(CommandEnv& env) {
  auto report = install_sidecar_updates(env.app, env.state);
  if (!report) return unexpected(report.error());
  return reply_value(*report);
}

CommandResult check_sidecar(CommandEnv& env) { return reply_value(check_sidecar_updates(env.app, env.state)); }

CommandResult get_versions(CommandEnv& env) { return reply_value(sidecar_versions(env.state)); }

CommandResult install_app(CommandEnv& env) {
  if (auto r = run_app_update(env.app); !r) return unexpected(r.error());
  return reply_null();
}

CommandResult check_app(CommandEnv& env) {
  auto s = check_app_update(env.app);
  if (!s) return unexpected(s.error());
  return reply_value(*s);
}

}  // namespace

std::vector<CommandEntry> update_commands() {
  return {
      command<&cancel_sidecar>("cancel_sidecar_update", {}), command<&install_sidecar>("install_sidecar_update", {}),
      command<&check_sidecar>("check_sidecar_update", {}),   command<&get_versions>("get_sidecar_versions", {}),
      command<&install_app>("install_update", {}),           command<&check_app>("check_for_update", {}),
  };
}

}  // namespace velmora::shell::commands
