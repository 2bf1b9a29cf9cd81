/*
 * Converts notifications between stored JSON values, structs and text. Reading checks the outer
 * shape, then leaves the members to the record declaration; a list goes through the single-entry
 * reader. The value form is built by hand, the text forms through the record codec.
 */
#include "shell/models/notification.hpp"

#include <fmt/format.h>

namespace velmora::shell {

expected<Notification, std::string> notification_from_value(const nlohmann::json& v) {
  // Checked first so that an array is refused here, whatever forms the record reader accepts.
  if (!v.is_object())
    return unexpected(fmt::format("invalid type: {}, expected struct Notification", json::describe_value(v)));
  return json::read_value<Notification>(v);
}

expected<std::vector<Notification>, std::string> notifications_from_value(const nlohmann::json& v) {
  if (!v.is_array()) return unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe_value(v)));
  std::vector<Notification> list;
  list.reserve(v.size());
  for (const auto& el : v) {
    auto n = notification_from_value(el);
    if (!n) return unexpected(std::move(n.error()));
    list.push_back(std::move(*n));
  }
  return list;
}

nlohmann::json notification_to_value(const Notification& n) {
  nlohmann::json o = {{"id", n.id},
                      {"kind", serialize_notif_kind(n.kind)},
                      {"title", n.title},
                      {"body", n.body ? nlohmann::json(*n.body) : nlohmann::json()},
                      {"timestamp", n.timestamp},
                      {"read", n.read}};
  // An absent body stays as an explicit null, but these two keys are left out, matching
  // Write::OmitWhenNone in the record declaration.
  if (n.event_type) o["event_type"] = *n.event_type;
  if (n.data) o["data"] = *n.data;
  return o;
}

std::string serialize_notification(const Notification& n) { return json::to_json_text(n); }

std::string serialize_notifications(const std::vector<Notification>& list) { return json::to_json_text(list); }

}  // namespace velmora::shell
