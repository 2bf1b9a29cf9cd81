#include "shell/lib/notifications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "shell/lib/store_file.hpp"
#include "shell/models/json_writer.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/random.hpp"

namespace velmora::shell {

namespace {

// Held from the load to the save of every cycle on the list.
std::mutex& list_mutex() {
  static std::mutex m;
  return m;
}

expected<std::optional<std::string>, std::string> opt_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return unexpected(fmt::format("`{}`: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

expected<std::shared_ptr<platform::Store>, std::string> open_store(platform::App& app) {
  return open_store_moving_aside(app, std::string(kNotificationStore), "[notifications]");
}

AppResult<std::vector<Notification>> load_locked(platform::App& app, std::shared_ptr<platform::Store>& store) {
  auto s = open_store(app);
  if (!s) return unexpected(AppError::message(fmt::format("打开通知存储失败：{}", s.error())));
  store = *s;
  auto v = store->get("list");
  if (!v) return std::vector<Notification>{};
  auto list = notifications_from_value(*v);
  if (list) return std::move(*list);
  // An unreadable list counts as empty; its file is kept aside.
  std::error_code ec;
  if (std::filesystem::exists(store->path(), ec)) move_store_aside(store->path(), "[notifications]", list.error());
  store->erase("list");
  return std::vector<Notification>{};
}

AppResult<void> save_locked(platform::App& app, const std::vector<Notification>& list) {
  auto s = open_store(app);
  if (!s) return unexpected(AppError::message(fmt::format("打开通知存储失败：{}", s.error())));
  nlohmann::json arr = nlohmann::json::array();
  try {
    for (const auto& n : list) arr.push_back(notification_to_value(n));
  } catch (const std::exception& e) {
    return unexpected(AppError::message(fmt::format("序列化失败：{}", e.what())));
  }
  (*s)->set("list", std::move(arr));
  if (auto saved = (*s)->save(); !saved)
    return unexpected(AppError::message(fmt::format("持久化失败：{}", saved.error())));
  return {};
}

}  // namespace

AppResult<void> change_notifications(platform::App& app, const std::function<void(std::vector<Notification>&)>& change) {
  std::lock_guard<std::mutex> g(list_mutex());
  std::shared_ptr<platform::Store> store;
  auto list = load_locked(app, store);
  if (!list) return unexpected(list.error());
  change(*list);
  return save_locked(app, *list);
}

std::string_view serialize_notif_kind(NotifKind k) {
  switch (k) {
    case NotifKind::Info: return "info";
    case NotifKind::Success: return "success";
    case NotifKind::Warning: return "warning";
    case NotifKind::Error: return "error";
  }
  return "info";
}

std::optional<NotifKind> parse_notif_kind(std::string_view text) {
  for (NotifKind k : {NotifKind::Info, NotifKind::Success, NotifKind::Warning, NotifKind::Error})
    if (serialize_notif_kind(k) == text) return k;
  return std::nullopt;
}

expected<Notification, std::string> notification_from_value(const nlohmann::json& v) {
  if (!v.is_object()) return unexpected(std::string("expected an object"));
  Notification n;
  auto req_text = [&](const char* key, std::string& out) -> expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return unexpected(fmt::format("`{}`: expected a string", key));
    out = it->get<std::string>();
    return {};
  };
  if (auto r = req_text("id", n.id); !r) return unexpected(r.error());
  std::string kind;
  if (auto r = req_text("kind", kind); !r) return unexpected(r.error());
  auto k = parse_notif_kind(kind);
  if (!k) return unexpected(fmt::format("unknown variant `{}`", kind));
  n.kind = *k;
  if (auto r = req_text("title", n.title); !r) return unexpected(r.error());
  auto ts = v.find("timestamp");
  if (ts == v.end()) return unexpected(std::string("missing field `timestamp`"));
  if (ts->is_number_integer() && !ts->is_number_unsigned()) n.timestamp = ts->get<std::int64_t>();
  else if (ts->is_number_unsigned() && ts->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    n.timestamp = static_cast<std::int64_t>(ts->get<std::uint64_t>());
  else return unexpected(std::string("`timestamp`: expected i64"));
  auto rd = v.find("read");
  if (rd == v.end()) return unexpected(std::string("missing field `read`"));
  if (!rd->is_boolean()) return unexpected(std::string("`read`: expected a boolean"));
  n.read = rd->get<bool>();
  for (auto [key, out] : {std::pair{"body", &n.body}, std::pair{"event_type", &n.event_type},
                          std::pair{"data", &n.data}}) {
    auto t = opt_text(v, key);
    if (!t) return unexpected(t.error());
    *out = std::move(*t);
  }
  return n;
}

expected<std::vector<Notification>, std::string> notifications_from_value(const nlohmann::json& v) {
  if (!v.is_array()) return unexpected(std::string("expected an array"));
  std::vector<Notification> list;
  list.reserve(v.size());
  for (const auto& el : v) {
    auto n = notification_from_value(el);
    if (!n) return unexpected(n.error());
    list.push_back(std::move(*n));
  }
  return list;
}

nlohmann::json notification_to_value(const Notification& n) {
  nlohmann::json o = {{"id", n.id},       {"kind", serialize_notif_kind(n.kind)},
                      {"title", n.title}, {"body", n.body ? nlohmann::json(*n.body) : nlohmann::json()},
                      {"timestamp", n.timestamp}, {"read", n.read}};
  if (n.event_type) o["event_type"] = *n.event_type;
  if (n.data) o["data"] = *n.data;
  return o;
}

std::string serialize_notification(const Notification& n) {
  std::string out;
  json::Writer w(out);
  w.raw("{\"id\":");
  w.string(n.id);
  w.raw(",\"kind\":");
  w.string(serialize_notif_kind(n.kind));
  w.raw(",\"title\":");
  w.string(n.title);
  w.raw(",\"body\":");
  if (n.body) w.string(*n.body);
  else w.null();
  if (n.event_type) {
    w.raw(",\"event_type\":");
    w.string(*n.event_type);
  }
  if (n.data) {
    w.raw(",\"data\":");
    w.string(*n.data);
  }
  w.raw(",\"timestamp\":");
  w.integer(n.timestamp);
  w.raw(",\"read\":");
  w.boolean(n.read);
  w.put('}');
  return out;
}

std::string serialize_notifications(const std::vector<Notification>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    out += serialize_notification(list[i]);
  }
  out.push_back(']');
  return out;
}

void append_capped(std::vector<Notification>& list, Notification n) {
  list.push_back(std::move(n));
  if (list.size() <= kMaxNotifications) return;
  std::stable_sort(list.begin(), list.end(),
                   [](const Notification& a, const Notification& b) { return a.timestamp < b.timestamp; });
  list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxNotifications));
}

std::int64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

AppResult<std::vector<Notification>> load_notifications(platform::App& app) {
  std::lock_guard<std::mutex> g(list_mutex());
  std::shared_ptr<platform::Store> store;
  return load_locked(app, store);
}

AppResult<void> save_notifications(platform::App& app, const std::vector<Notification>& list) {
  std::lock_guard<std::mutex> g(list_mutex());
  return save_locked(app, list);
}

AppResult<void> push_notification(platform::App& app, NotifKind kind, std::string title,
                                  std::optional<std::string> body, std::optional<std::string> event_type,
                                  std::optional<std::string> data) {
  Notification n;
  n.id = uuid_v4();
  n.kind = kind;
  n.title = std::move(title);
  n.body = std::move(body);
  n.event_type = std::move(event_type);
  n.data = std::move(data);
  n.timestamp = now_unix_ms();
  Notification last;
  auto saved = change_notifications(app, [&](std::vector<Notification>& list) {
    append_capped(list, std::move(n));
    last = list.back();
  });
  if (!saved) return saved;
  // The event goes out after the lock is released.
  if (auto sent = app.emit("notification:new", serialize_notification(last)); !sent)
    return unexpected(AppError::message(fmt::format("推送通知事件失败：{}", sent.error())));
  return {};
}

}  // namespace velmora::shell
