#pragma once
// The listener of the backend's event stream /sse/listen while a user is
// signed in: one registered listener at a time, reconnection with a
// doubling delay, and each event turned into a notification, a pending save
// or a sign-out, and always one sse:event to the page.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/lib/notifications.hpp"
#include "shell/platform/platform.hpp"
#include "shell/sidecars/sse.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

// What an event adds to the notification list.
struct EventNotice {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> data;
  NotifKind kind = NotifKind::Info;
};
std::optional<EventNotice> notification_title_for_event(const std::string& event_type, const std::string& data);

// 1, 2, 4, 8, 16, then 30 s.
std::chrono::seconds next_retry_delay(std::chrono::seconds current);

// Starts the listener when none is registered and the backend's token and
// port are known; the new listener is registered in the same hold as the
// check. Set as the backend supervision's hook by install_sse_listener_hook.
void start_sse_listener(platform::App& app);
void install_sse_listener_hook();

// The listener's task body, registered under `own`; a listener it replaces
// is cancelled. Runs until `own` is cancelled or the backend answers 401.
void listen_backend_events(platform::App& app, std::uint16_t port, const std::string& token,
                           const CancellationToken& own);

// Handles one event: notification, pending save, sign-out, sse:event.
void handle_backend_event(platform::App& app, const SseEvent& ev);

}  // namespace velmora::shell
