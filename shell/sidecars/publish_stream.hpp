#pragma once
// A publish run: one streamed POST to the backend, its events relayed to the
// page as publish:* events, and the queue runner that starts the next
// waiting run. The scheduler in AppState owns the slot and the queue; these
// tasks only act on what it hands them.
#include <string>
#include <string_view>

#include "shell/platform/platform.hpp"
#include "shell/state/publish_scheduler.hpp"

namespace velmora::shell {

// A non-2xx answer body is read up to this size for the log line.
inline constexpr std::size_t kMaxErrorBody = 64u << 10;

// "http://127.0.0.1:<port>/sse/<content type as one segment>/<content id>".
std::string publish_stream_url(const QueuedPublish& e);

// Handles one block of a publish stream; true when it was the `finish` event.
bool dispatch_publish_event(platform::App& app, const std::string& task_id, std::string_view block);

// The stream of one run, within the calling task; returns when the stream has
// ended and its connection is closed. Emits no publish:error once cancelled.
void stream_publish_events(platform::App& app, const PublishScheduler::Run& run);

// Starts `run` (which holds the slot) as a task of its own.
void launch_publish(platform::App& app, PublishScheduler::Run run);

// Frees the slot of `serial` and starts the queue runner as a task.
void end_publish_stream(platform::App& app, std::uint64_t serial);

// The queue runner: takes the front entry when the slot is free, pauses 2 s
// (a cancel in the pause ends that entry and the runner goes on), announces
// publish:queue-started and runs the stream.
void run_publish_stream(platform::App& app);

}  // namespace velmora::shell
