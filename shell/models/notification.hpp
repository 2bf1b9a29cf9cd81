#pragma once
// One entry of the in-app notification list, with its kind. Stored entries
// are objects; the store keeps them as JSON values (keys in byte order),
// events and replies carry them as text (keys in declaration order).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/models/json/record.hpp"
#include "shell/models/json/text_enum.hpp"

namespace velmora::shell {

enum class NotifKind { Info, Success, Warning, Error };

struct Notification {
  std::string id;
  NotifKind kind = NotifKind::Info;
  std::string title;
  std::optional<std::string> body;        // written as null when none
  std::optional<std::string> event_type;  // left out when none
  std::optional<std::string> data;        // left out when none
  std::int64_t timestamp = 0;
  bool read = false;
};

namespace json {
template <>
struct TextEnumTraits<NotifKind> {
  static constexpr std::array<std::string_view, 4> names{"info", "success", "warning", "error"};
  static constexpr bool catch_all = false;
};
VELMORA_RECORD(Notification, field<&T::id>("id"), field<&T::kind>("kind"), field<&T::title>("title"),
               opt<&T::body>("body"), opt<&T::event_type>("event_type", Write::OmitWhenNone),
               opt<&T::data>("data", Write::OmitWhenNone), field<&T::timestamp>("timestamp"), field<&T::read>("read"))
}  // namespace json

inline std::string_view serialize_notif_kind(NotifKind k) { return json::enum_text(k); }

// One stored entry; only the object form is read.
expected<Notification, std::string> notification_from_value(const nlohmann::json& v);
// The stored list, in order; the first entry that fails fails the list.
expected<std::vector<Notification>, std::string> notifications_from_value(const nlohmann::json& v);
// The store's form of an entry.
nlohmann::json notification_to_value(const Notification& n);
// The text form, for events and replies.
std::string serialize_notification(const Notification& n);
std::string serialize_notifications(const std::vector<Notification>& list);

}  // namespace velmora::shell
