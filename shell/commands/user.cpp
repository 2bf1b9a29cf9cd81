// Sign-in and the user session, the profile and the user's browser settings.
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/commands/user_rules.hpp"
#include "shell/lib/notifications.hpp"
#include "shell/sidecars/client.hpp"
#include "shell/sidecars/kb_process.hpp"
#include "shell/sidecars/process.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {

// Stores a fetched user unless a sign-in or sign-out happened since the
// request left (the answer belongs to a session that is over).
bool store_user_of_session(AppState& state, std::uint64_t session, const UserInfo& user) {
  return state.backend.with([&](BackendInfo& b) {
    if (b.session != session) return false;
    b.user = user;
    return true;
  });
}

std::uint64_t current_session(AppState& state) {
  return state.backend.with([](BackendInfo& b) { return b.session; });
}

CommandResult verify_code(CommandEnv& env, std::string code) {
  auto valid = validate_login_code(code);
  if (!valid) return unexpected(valid.error());
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto user = post_json<UserInfo>(*client, "/user/login", VerifyCodeBody{*valid});
  if (!user) return unexpected(user.error());
  if (!*user) return unexpected(AppError::message("登录响应缺少用户信息"));
  env.state.backend.with([&](BackendInfo& b) {
    b.login = true;
    b.user = **user;
    ++b.session;
  });
  if (auto& start = backend_hooks().start_sse_listener) start(env.app);
  inject_kb_master_key(env.state);
  return reply_value(LoginResult{true, std::string("登录成功"), **user});
}

CommandResult get_user_info(CommandEnv& env) {
  auto [stored, login,
        session] = env.state.backend.with([](BackendInfo& b) { return std::make_tuple(b.user, b.login, b.session); });
  if (stored) {
    inject_kb_master_key(env.state);
    return user_info_to_json(stored);
  }
  if (!login) return reply_null();
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto user = get_json_user_info(*client, "/user/info");
  if (!user) return unexpected(user.error());
  if (!*user) return reply_null();
  if (store_user_of_session(env.state, session, **user)) inject_kb_master_key(env.state);
  return user_info_to_json(*user);
}

CommandResult refresh_user_info(CommandEnv& env) {
  auto [login, session] = env.state.backend.with([](BackendInfo& b) { return std::make_pair(b.login, b.session); });
  if (!login) return reply_null();
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto user = get_json_user_info(*client, "/user/info");
  if (!user) return unexpected(user.error());
  if (!*user) return reply_null();
  store_user_of_session(env.state, session, **user);
  return user_info_to_json(*user);
}

CommandResult clear_auth_state(CommandEnv& env) {
  if (auto client = daemon_client_from_state(env.state))
    (void)post_json(*client, "/user/logout", nlohmann::json::object());
  if (auto token = env.state.sse_listener.with([](auto& t) { return std::exchange(t, std::nullopt); })) token->cancel();
  (void)save_notifications(env.app, {});
  env.state.publishes.cancel_running();
  env.state.backend.with([](BackendInfo& b) {
    b.login = false;
    b.user.reset();
    ++b.session;
  });
  return reply_null();
}

CommandResult update_profile(CommandEnv& env, std::optional<std::string> name, std::optional<std::string> avatar) {
  std::optional<std::string> new_name;
  if (name) {
    auto n = validate_display_name(*name);
    if (!n) return unexpected(n.error());
    new_name = *n;
  }
  if (!avatar && !name) return unexpected(AppError::invalid_argument("请提供要修改的名字或头像"));
  std::optional<MultipartPart> part;
  if (avatar) {
    auto ext = validate_avatar_file(*avatar);
    if (!ext) return unexpected(ext.error());
    auto bytes = read_bounded(*avatar, kMaxAvatarBytes);
    if (!bytes && bytes.error().over_limit)
      return unexpected(AppError::invalid_argument(fmt::format("图片大小不能超过 {} MB", kMaxAvatarMegabytes)));
    if (!bytes) return unexpected(AppError::message("读取图片失败: " + bytes.error().message));
    if (auto sig = check_image_signature(*bytes, *ext); !sig) return unexpected(sig.error());
    part = MultipartPart{"file", std::move(*bytes), "avatar." + *ext, ""};
  }
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  std::uint64_t session = current_session(env.state);
  if (new_name) {
    if (auto r = post_json(*client, "/user/name", UpdateNameBody{*new_name}); !r) return unexpected(r.error());
  }
  if (part) {
    if (auto r = post_multipart<nlohmann::json>(*client, "/user/avatar", {std::move(*part)}); !r)
      return unexpected(r.error());
  }
  auto user = get_json_user_info(*client, "/user/info");
  if (!user) return unexpected(user.error());
  if (!*user) return unexpected(AppError::message("获取用户信息失败"));
  store_user_of_session(env.state, session, **user);
  return user_info_to_json(*user);
}

CommandResult get_user_sys(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto user = get_json_user_info(*client, "/user/info");
  if (!user) return unexpected(user.error());
  if (!*user) return unexpected(AppError::message("获取用户信息失败"));
  return reply_value((*user)->set.value_or(UserSysSettings::record_default()));
}

CommandResult set_user_sys(CommandEnv& env, UserSysSettings settings) {
  if (settings.browserType < 1 || settings.browserType > 3)
    return unexpected(AppError::invalid_argument("浏览器类型必须是 1（Chrome）、2（Edge）或 3（指纹浏览器）"));
  if (settings.browserType == 3 && trim_unicode_space(settings.fingerBrowser).empty())
    return unexpected(AppError::invalid_argument("使用指纹浏览器时，需要指定可执行文件路径"));
  return acknowledged(env, [&](const DaemonClient& c) { return post_json(c, "/user/set", settings); });
}

}  // namespace

std::vector<CommandEntry> user_commands() {
  return {
      command<&set_user_sys>("set_user_sys", {"settings"}),
      command<&get_user_sys>("get_user_sys", {}),
      command<&clear_auth_state>("clear_auth_state", {}),
      command<&refresh_user_info>("refresh_user_info", {}),
      command<&get_user_info>("get_user_info", {}),
      command<&verify_code>("verify_code", {"code"}),
      command<&update_profile>("update_profile", {"name", "avatar"}),
  };
}

}  // namespace velmora::shell::commands
