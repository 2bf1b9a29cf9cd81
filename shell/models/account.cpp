#include "shell/models/account.hpp"

#include <charconv>

#include "shell/models/json/json_writer.hpp"

namespace velmora::shell {

std::optional<std::uint64_t> id_from_json_value(const std::optional<nlohmann::json>& v) {
  if (!v) return std::nullopt;
  // The reader keeps every negative integer (-0 included) signed and every
  // number with a fraction or an exponent floating point.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<std::string> json_value_to_text(const std::optional<nlohmann::json>& v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return json::to_json_text(*v);
}

AccountItem account_item_from_raw(AccountRaw raw) {
  AccountItem item;
  item.id = raw.id;
  item.name = std::move(raw.name);
  item.avatar = std::move(raw.avatar);
  item.login = raw.login;
  item.host = std::move(raw.host);
  item.manager_addr = std::move(raw.manager_addr);
  item.login_time = std::move(raw.login_time);
  item.created_at = std::move(raw.created_at);
  item.platform_id = raw.platform_id;
  item.sort = raw.sort;
  item.fingerprint = id_from_json_value(raw.fingerprint);
  item.flags = json_value_to_text(raw.flags);
  item.proxy_id = id_from_json_value(raw.proxy_id);
  if (raw.platform) {
    item.platform_name = std::move(raw.platform->name);
    item.platform_icon = std::move(raw.platform->icon);
    item.plat_type = std::move(raw.platform->plat_type);
  }
  if (raw.categories) item.categories = std::move(*raw.categories);
  item.remark = std::move(raw.remark);
  return item;
}

std::vector<AccountItem> account_items_from_raw(std::optional<std::vector<AccountRaw>> raw) {
  return json::convert_list<AccountItem>(std::move(raw), account_item_from_raw);
}

}  // namespace velmora::shell
