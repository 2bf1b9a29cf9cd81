// The dashboard's figures, as the backend computes them.
#include "shell/models/dashboard.hpp"
#include "shell/commands/commands.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

// A record of zeros stands in for an answer without one.
template <class Record>
CommandResult figures(CommandEnv& env, std::string_view path) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto data = get_json<Record>(*client, path);
  if (!data) return unexpected(data.error());
  return reply_value(data->value_or(Record{}));
}

CommandResult get_dashboard(CommandEnv& env) { return figures<DashboardData>(env, "/home/dashboard"); }
CommandResult get_overview(CommandEnv& env) { return figures<OverviewData>(env, "/home/overview"); }

}  // namespace

std::vector<CommandEntry> dashboard_commands() {
  return {
      command<&get_dashboard>("get_dashboard", {}),
      command<&get_overview>("get_overview", {}),
  };
}

}  // namespace velmora::shell::commands
