// The proxy pool the backend keeps: list, create, change, delete, check,
// import and export.
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/media/local_files.hpp"
#include "shell/models/proxy.hpp"
#include "shell/server/client.hpp"

namespace velmora::shell::commands {

namespace {

// "keyword" only when not empty (not trimmed); "health" only for the two
// exact filter words.
std::string list_query(const std::optional<std::string>& keyword, const std::optional<std::string>& health) {
  QueryPairs q;
  if (keyword && !keyword->empty()) q = push_query_text(std::move(q), "keyword", keyword);
  std::optional<bool> healthy;
  // Comparing an empty optional with a text gives false, so an absent filter needs no check of its
  // own. "available" gives true and "unavailable" gives false, while "Available" matches neither
  // and leaves healthy unset.
  if (health == "available") healthy = true;
  if (health == "unavailable") healthy = false;
  return build_query(push_query_bool(std::move(q), "health", healthy));
}

// When the backend sends no data, the reply is an empty list, so the page can iterate over it
// without a null check.
CommandResult get_proxies(CommandEnv& env, std::optional<std::string> keyword, std::optional<std::string> health) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto list = get_json_with_query<std::vector<ProxyRaw>>(*client, "/proxy/list", list_query(keyword, health));
  if (!list) return unexpected(list.error());
  return reply_value(list->value_or(std::vector<ProxyRaw>{}));
}

// The fields are copied into ProxyInput, not moved, so the lambda leaves the parameters intact.
// Username and password stay optional, which keeps "not given" apart from an empty text.
CommandResult create_proxy(CommandEnv& env, std::string scheme, std::string host, std::uint16_t port,
                           std::optional<std::string> username, std::optional<std::string> password) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/proxy/create", ProxyInput{scheme, host, port, username, password});
  });
}

// Sends the same ProxyInput as create_proxy, so scheme, host and port must be passed even when
// just one of them changes.
CommandResult update_proxy(CommandEnv& env, std::uint64_t pid, std::string scheme, std::string host, std::uint16_t port,
                           std::optional<std::string> username, std::optional<std::string> password) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/proxy/update/", pid), ProxyInput{scheme, host, port, username, password});
  });
}

CommandResult delete_proxy(CommandEnv& env, std::uint64_t pid) {
  return acknowledged(env, [&](const DaemonClient& c) { return delete_json(c, id_path("/proxy/delete/", pid)); });
}

// The reply goes through acknowledged and has no typed result, unlike that of batch_check_proxies.
CommandResult check_proxy(CommandEnv& env, std::uint64_t pid) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/proxy/check/", pid), nlohmann::json::object());
  });
}

CommandResult batch_check_proxies(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto r = post_json<BatchCheckResult>(*client, "/proxy/batch/check", nlohmann::json::object());
  if (!r) return unexpected(r.error());
  // Absent data becomes a default-constructed result, so the reply keeps its shape.
  return reply_value(r->value_or(BatchCheckResult{}));
}

CommandResult import_proxies(CommandEnv& env, std::string path) {
  // Tested before the client is looked up, so a bad path is reported as such even while the
  // backend is unavailable.
  if (auto refused = media::nul_in_path(path, "读取文件失败: ")) return unexpected(std::move(*refused));
  return acknowledged(env, [&](const DaemonClient& c) { return post_json(c, "/proxy/import", ImportProxiesBody{path}); });
}

// Unlike the import, this is a GET with the path in the query. build_query does the
// percent-encoding, so "/tmp/a&b.txt" arrives as one value; encoding the path beforehand would
// encode its percent signs a second time.
CommandResult export_proxies(CommandEnv& env, std::string path) {
  if (auto refused = media::nul_in_path(path, "写入文件失败: ")) return unexpected(std::move(*refused));
  return acknowledged(env, [&](const DaemonClient& c) {
    return get_json_with_query(c, "/proxy/export", build_query(push_query_text({}, "path", path)));
  });
}

}  // namespace

// The names follow the parameter order after env, optional ones included; several neighbours share
// a type, so a wrong order would not be caught by the compiler.
std::vector<CommandEntry> proxy_commands() {
  return {
      command<&export_proxies>("export_proxies", {"path"}),
      command<&import_proxies>("import_proxies", {"path"}),
      command<&batch_check_proxies>("batch_check_proxies", {}),
      command<&check_proxy>("check_proxy", {"pid"}),
      command<&delete_proxy>("delete_proxy", {"pid"}),
      command<&update_proxy>("update_proxy", {"pid", "scheme", "host", "port", "username", "password"}),
      command<&create_proxy>("create_proxy", {"scheme", "host", "port", "username", "password"}),
      command<&get_proxies>("get_proxies", {"keyword", "health"}),
  };
}

}  // namespace velmora::shell::commands
