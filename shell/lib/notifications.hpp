#pragma once
// The in-app notification list, kept under the key `list` of the store file
// notifications.json. Every change is one load-change-save cycle under one
// process-wide lock, so that overlapping pushes and commands never lose a
// change. A stored list that cannot be read counts as empty; the file that
// held it is moved aside (".bad-<unix ms>") before anything overwrites it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/lib/app_error.hpp"
#include "shell/models/notification.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell {

inline constexpr std::size_t kMaxNotifications = 100;
inline constexpr std::string_view kNotificationStore = "notifications.json";
// What one stored notification keeps, in code points: a longer title (or
// event type), body or data is cut there and marked with kCutMark (the
// events that raised it reach the page whole).
inline constexpr std::size_t kMaxNotificationTitle = 200;
inline constexpr std::size_t kMaxNotificationText = 2000;
inline constexpr std::string_view kCutMark = "…";

// `text` when it has at most `limit` code points; else its first `limit`
// and kCutMark.
std::string cut_notification_text(std::string text, std::size_t limit);

// Appends, then keeps the 100 latest by timestamp (stable) when over.
void append_capped(std::vector<Notification>& list, Notification n);
// Milliseconds since the epoch; 0 before it.
std::int64_t now_unix_ms();

AppResult<std::vector<Notification>> load_notifications(platform::App& app);
AppResult<void> save_notifications(platform::App& app, const std::vector<Notification>& list);
AppResult<void> push_notification(platform::App& app, NotifKind kind, std::string title,
                                  std::optional<std::string> body = std::nullopt,
                                  std::optional<std::string> event_type = std::nullopt,
                                  std::optional<std::string> data = std::nullopt);
// One load-change-save cycle under the list lock.
AppResult<void> change_notifications(platform::App& app, const std::function<void(std::vector<Notification>&)>& change);

}  // namespace velmora::shell
