// Platform accounts and platforms: lists, sign-in, the account manager,
// fingerprint flags, proxy binding, remarks and order, and the OAuth
// addresses of X and YouTube.
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/lib/outside_addresses.hpp"

#include "shell/models/account.hpp"
#include "shell/models/platform.hpp"
#include "shell/models/proxy.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

CommandResult get_accounts(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto text = client->send("GET", client->base_url + "/account/list");
  // The client's answers are decoded, hence well-formed UTF-8. A long list
  // is written in pieces on several threads; anything they do not take
  // goes the one-thread way.
  if (std::string reply; text && account_list_reply_in_pieces(*text, reply, true)) return reply;
  return detail::list_reply_direct<AccountRaw>(
      std::move(text), AccountItemWriter{AccountItemWriter::Text::WellFormedUtf8}, account_item_from_raw);
}

CommandResult get_platforms(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  return get_list_reply<PlatformRaw>(*client, "/platform/list", platform_item_from_raw);
}

CommandResult login_account(CommandEnv& env, std::uint64_t platform_id, std::optional<std::string> proxy,
                            std::optional<std::uint64_t> aid) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/account/login/", platform_id), AccountLoginBody{proxy, aid});
  });
}

CommandResult open_account_manager(CommandEnv& env, std::vector<std::uint64_t> aids) {
  return acknowledged(env, [&](const DaemonClient& c) {
    // The query always stands behind "?", also when it is empty.
    std::string path = "/account/openManager?" + build_query(push_query_u64_each({}, "aid", aids));
    return post_json(c, path, nlohmann::json::object());
  });
}

CommandResult delete_account(CommandEnv& env, std::uint64_t aid) {
  return acknowledged(env, [&](const DaemonClient& c) { return delete_json(c, id_path("/account/delete/", aid)); });
}

CommandResult set_account_fingerprint(CommandEnv& env, std::uint64_t aid, nlohmann::json flags) {
  return acknowledged(env, [&](const DaemonClient& c) {
    nlohmann::ordered_json body;
    body["aid"] = aid;
    body["flags"] = flags;
    return post_json(c, id_path("/account/setFingerprint/", aid), nlohmann::json(body));
  });
}

CommandResult bind_proxy(CommandEnv& env, std::uint64_t account_id, std::uint64_t proxy_id) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/account/bind/proxy", nlohmann::json{{"account_id", account_id}, {"proxy_id", proxy_id}});
  });
}

CommandResult oauth_auth_res(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto res = get_json<OAuthAuthRes>(*client, "/oauth/authRes");
  if (!res) return unexpected(res.error());
  return reply_value(res->value_or(OAuthAuthRes{}));
}

// Only an absolute http or https address goes to the system opener: the
// address comes from the backend, and anything else could start another
// handler (a file, a custom scheme).
AppResult<void> open_authorisation(CommandEnv& env, const std::string& address) {
  auto lower_prefix = [&](std::string_view p) {
    if (address.size() <= p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(address[i]))) != p[i]) return false;
    return true;
  };
  if (!lower_prefix("http://") && !lower_prefix("https://"))
    return unexpected(AppError::message("打开授权地址失败: 只能打开 http 或 https 地址"));
  if (auto r = env.app.open_url(address); !r) return unexpected(AppError::message("打开授权地址失败: " + r.error()));
  return {};
}

CommandResult x_auth_url(CommandEnv& env, std::optional<std::string> proxy) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto address = post_json_proxy_url(*client, "/x/authUrl", proxy);
  if (!address) return unexpected(address.error());
  if (!*address) return unexpected(AppError::message("获取 X 授权地址失败"));
  if (auto opened = open_authorisation(env, **address); !opened) return unexpected(opened.error());
  if (!(*address)->starts_with(outside_addresses(env.app).x_api_address))
    return unexpected(AppError::message("请根据操作手册完成 X API Key & Secret 的配置"));
  return reply_null();
}

CommandResult youtube_auth_url(CommandEnv& env, std::optional<std::string> proxy) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto address = post_json_proxy_url(*client, "/youtube/authUrl", proxy);
  if (!address) return unexpected(address.error());
  if (!*address) return unexpected(AppError::message("获取 YouTube 授权地址失败"));
  if (auto opened = open_authorisation(env, **address); !opened) return unexpected(opened.error());
  return reply_null();
}

CommandResult set_account_remark(CommandEnv& env, std::uint64_t aid, std::string remark) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/account/setRemark/", aid), nlohmann::json{{"remark", remark}});
  });
}

CommandResult set_account_sort(CommandEnv& env, std::uint64_t aid, std::uint32_t sort) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/account/setSort/", aid), nlohmann::json{{"sort", sort}});
  });
}

CommandResult unbind_proxy(CommandEnv& env, std::uint64_t aid) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/account/unbind/proxy/", aid), nlohmann::json::object());
  });
}

}  // namespace

std::vector<CommandEntry> account_commands() {
  return {
      command<&bind_proxy>("bind_proxy", {"accountId", "proxyId"}),
      command<&set_account_fingerprint>("set_account_fingerprint", {"aid", "flags"}),
      command<&delete_account>("delete_account", {"aid"}),
      command<&open_account_manager>("open_account_manager", {"aids"}),
      command<&login_account>("login_account", {"platformId", "proxy", "aid"}),
      command<&get_accounts>("get_accounts", {}),
      command<&get_platforms>("get_platforms", {}),
      command<&oauth_auth_res>("oauth_auth_res", {}),
      command<&x_auth_url>("x_auth_url", {"proxy"}),
      command<&youtube_auth_url>("youtube_auth_url", {"proxy"}),
      command<&set_account_remark>("set_account_remark", {"aid", "remark"}),
      command<&set_account_sort>("set_account_sort", {"aid", "sort"}),
      command<&unbind_proxy>("unbind_proxy", {"aid"}),
  };
}

}  // namespace velmora::shell::commands
