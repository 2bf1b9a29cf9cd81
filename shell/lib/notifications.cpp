#include "shell/lib/notifications.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "shell/lib/store_file.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/random.hpp"

namespace velmora::shell {

namespace {

// Held from the load to the save of every cycle on the list.
std::mutex& list_mutex() {
  static std::mutex m;
  return m;
}

expected<std::shared_ptr<platform::Store>, std::string> open_store(platform::App& app) {
  const std::string name(kNotificationStore);
  auto s = app.store(name);
  if (s) return s;
  // A file that reads but does not parse is moved aside; the store then
  // opens empty. A file that cannot be read at all stays an open failure.
  std::string path = app.app_data_dir() + "/" + name;
  if (!read_file(path)) return s;
  move_store_aside(path, "[notifications]", s.error());
  return app.store(name);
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

// One load-change-save cycle under the list lock.
template <class F>
AppResult<void> change_list(platform::App& app, F&& change) {
  std::lock_guard<std::mutex> g(list_mutex());
  std::shared_ptr<platform::Store> store;
  auto list = load_locked(app, store);
  if (!list) return unexpected(list.error());
  change(*list);
  return save_locked(app, *list);
}

AppResult<std::string> null_or_error(AppResult<void> r) {
  if (!r) return unexpected(r.error());
  return std::string("null");
}

}  // namespace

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
  auto saved = change_list(app, [&](std::vector<Notification>& list) {
    append_capped(list, std::move(n));
    last = list.back();
  });
  if (!saved) return saved;
  // The event goes out after the lock is released.
  if (auto sent = app.emit("notification:new", serialize_notification(last)); !sent)
    return unexpected(AppError::message(fmt::format("推送通知事件失败：{}", sent.error())));
  return {};
}

AppResult<std::string> get_notifications(platform::App& app) {
  auto list = load_notifications(app);
  if (!list) return unexpected(list.error());
  return serialize_notifications(*list);
}

AppResult<std::string> mark_notification_read(platform::App& app, const std::string& id) {
  return null_or_error(change_list(app, [&](std::vector<Notification>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Notification& n) { return n.id == id; });
    if (it != list.end()) it->read = true;
  }));
}

AppResult<std::string> mark_all_read(platform::App& app) {
  return null_or_error(change_list(app, [](std::vector<Notification>& list) {
    for (auto& n : list) n.read = true;
  }));
}

AppResult<std::string> clear_read_notifications(platform::App& app) {
  return null_or_error(change_list(app, [](std::vector<Notification>& list) {
    std::erase_if(list, [](const Notification& n) { return n.read; });
  }));
}

AppResult<std::string> clear_all_notifications(platform::App& app) {
  return null_or_error(save_notifications(app, {}));
}

}  // namespace velmora::shell
