#pragma once
// The signed-in user as the backend reports it, and the user's settings.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

// The default of `proxyCheckAddr`: a public HTTPS page.
inline std::string default_proxy_check_addr() { return "https://ipinfo.io/"; }

struct UserSysSettings {
  bool watchEnable = false;
  std::int32_t watchInterval = 30;
  std::int32_t browserType = 1;
  std::string fingerBrowser;
  std::string proxyCheckAddr = default_proxy_check_addr();

  // The value used when a user has no settings at all (watch switched on).
  static UserSysSettings record_default() {
    UserSysSettings s;
    s.watchEnable = true;
    return s;
  }
};

struct UserInfo {
  std::int64_t id = 0;
  std::string created_at;
  std::string updated_at;
  std::string name;
  std::string avatar;
  std::string open_id;
  std::optional<UserSysSettings> set;
};

// The reply of the log-in command.
struct LoginResult {
  bool success = false;
  std::optional<std::string> message;
  std::optional<UserInfo> user;
};

struct VerifyCodeBody {
  std::string code;
};

struct UpdateNameBody {
  std::string name;
};

namespace json {
template <>
struct RecordTraits<UserSysSettings> {
  static const RecordDecl<UserSysSettings>& decl() {
    using S = UserSysSettings;
    static const RecordDecl<S> d{
        "UserSysSettings",
        {field<&S::watchEnable>("watchEnable", Rule::Default), field<&S::watchInterval>("watchInterval", Rule::Default),
         field<&S::browserType>("browserType", Rule::Default), field<&S::fingerBrowser>("fingerBrowser", Rule::Default),
         field<&S::proxyCheckAddr>("proxyCheckAddr", Rule::Default)}};
    return d;
  }
};

template <>
struct RecordTraits<UserInfo> {
  static const RecordDecl<UserInfo>& decl() {
    using U = UserInfo;
    static const RecordDecl<U> d{
        "UserInfo",
        {field<&U::id>("id"), field<&U::created_at>("created_at"), field<&U::updated_at>("updated_at"),
         field<&U::name>("name"), field<&U::avatar>("avatar"), field<&U::open_id>("open_id"),
         field<&U::set>("set", Rule::Default)}};
    return d;
  }
};
VELMORA_RECORD(LoginResult, field<&T::success>("success"), opt<&T::message>("message"), opt<&T::user>("user"))
VELMORA_RECORD(VerifyCodeBody, field<&T::code>("code"))
VELMORA_RECORD(UpdateNameBody, field<&T::name>("name"))
}  // namespace json

// The reply of get_user_info: `null` without a user.
inline std::string user_info_to_json(const std::optional<UserInfo>& user) { return json::to_json_text(user); }

}  // namespace velmora::shell
