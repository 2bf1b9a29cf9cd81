#pragma once
// The proxy pool: one proxy as the backend lists it, the body that creates
// or changes one, the summary of a check of all proxies, and the small
// bodies that name a file or a proxy.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct ProxyRaw {
  std::optional<std::uint64_t> id;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;  // edited by the page: passed on, never logged
  std::optional<std::int64_t> delay;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct BatchCheckResult {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> health;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> failed;
};

struct ProxyInput {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct ImportProxiesBody {
  std::string path;
};

struct AccountLoginBody {
  std::optional<std::string> proxy;
  std::optional<std::uint64_t> aid;
};

// The body of the two authorisation-address requests; `{}` without a proxy.
struct AuthUrlBody {
  std::optional<std::string> proxy;
};

namespace json {
VELMORA_RECORD(ProxyRaw, opt<&T::id>("id"), opt<&T::scheme>("scheme"), opt<&T::host>("host"), opt<&T::port>("port"),
               opt<&T::username>("username"), opt<&T::password>("password"), opt<&T::delay>("delay"),
               opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"))
VELMORA_RECORD(BatchCheckResult, opt<&T::total>("total"), opt<&T::health>("health"), opt<&T::timeout>("timeout"),
               opt<&T::failed>("failed"))
VELMORA_RECORD(ProxyInput, field<&T::scheme>("scheme"), field<&T::host>("host"), field<&T::port>("port"),
               opt<&T::username>("username", Write::OmitWhenNone), opt<&T::password>("password", Write::OmitWhenNone))
VELMORA_RECORD(ImportProxiesBody, field<&T::path>("path"))
VELMORA_RECORD(AccountLoginBody, opt<&T::proxy>("proxy", Write::OmitWhenNone), opt<&T::aid>("aid", Write::OmitWhenNone))
VELMORA_RECORD(AuthUrlBody, opt<&T::proxy>("proxy", Write::OmitWhenNone))
}  // namespace json

}  // namespace velmora::shell
