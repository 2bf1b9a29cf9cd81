/*
 * Keeps the in-app notification list in one ListStore, whose lock covers each load and save made
 * here. A push builds its record outside that lock, adds it within one load-change-save cycle and
 * emits `notification:new` once the cycle is over, so no event goes out for a record that failed
 * to save.
 */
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
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

// One instance, built on first use and shared by all the functions below: the lock lives inside
// the object, so a second store over the same file would not exclude this one.
ListStore<Notification>& list_store() {
  static ListStore<Notification> store({kNotificationStore, "[notifications]", "打开通知存储失败："},
                                       &notifications_from_value, &notification_to_value);
  return store;
}

}  // namespace

// Saves even when `change` leaves the list as it was. `change` runs while the non-recursive list
// lock is held, so it must not call the load, save or push functions here, which would lock it
// again.
AppResult<void> change_notifications(platform::App& app, const std::function<void(std::vector<Notification>&)>& change) {
  return list_store().change(app, [&](std::vector<Notification>& list) -> AppResult<bool> {
    change(list);
    return true;
  });
}

void append_capped(std::vector<Notification>& list, Notification n) {
  list.push_back(std::move(n));
  // Up to the cap the list stays in insertion order; only going over it sorts by time.
  if (list.size() <= kMaxNotifications) return;
  std::stable_sort(list.begin(), list.end(),
                   [](const Notification& a, const Notification& b) { return a.timestamp < b.timestamp; });
  // The oldest now sit in front: with 101 entries, end() - 100 is begin() + 1, so one is dropped.
  list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxNotifications));
}

std::string cut_notification_text(std::string text, std::size_t limit) {
  std::string_view head = utf8_head(text, limit);
  if (head.size() == text.size()) return text;
  text.resize(head.size());
  // The mark comes on top of the limit: a title of 250 code points is stored as 200 plus the mark,
  // 201 in all.
  text.append(kCutMark);
  return text;
}

std::int64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

AppResult<std::vector<Notification>> load_notifications(platform::App& app) { return list_store().load(app); }

AppResult<void> save_notifications(platform::App& app, const std::vector<Notification>& list) {
  return list_store().save(app, list);
}

AppResult<void> push_notification(platform::App& app, NotifKind kind, std::string title,
                                  std::optional<std::string> body, std::optional<std::string> event_type,
                                  std::optional<std::string> data) {
  Notification n;
  n.id = uuid_v4();
  n.kind = kind;
  n.title = cut_notification_text(std::move(title), kMaxNotificationTitle);
  if (body) n.body = cut_notification_text(std::move(*body), kMaxNotificationText);
  if (event_type) n.event_type = cut_notification_text(std::move(*event_type), kMaxNotificationTitle);
  if (data) n.data = cut_notification_text(std::move(*data), kMaxNotificationText);
  n.timestamp = now_unix_ms();
  Notification last;
  auto saved = change_notifications(app, [&](std::vector<Notification>& list) {
    append_capped(list, std::move(n));
    last = list.back();
  });
  // An error from the emit below is different: the notification is already stored by then, so
  // pushing again would add a second one.
  if (!saved) return saved;
  // The event goes out after the lock is released.
  if (auto sent = app.emit("notification:new", serialize_notification(last)); !sent)
    return unexpected(AppError::message(fmt::format("推送通知事件失败：{}", sent.error())));
  return {};
}

}  // namespace velmora::shell
