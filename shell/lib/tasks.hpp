#pragma once
// The task runtime: each task runs on a thread of its own. Idle threads are
// kept for a while and reused, and a new one is started whenever none is
// idle, so work that waits never holds up other work.
#include <chrono>
#include <functional>

namespace velmora::shell {

void spawn_task(std::function<void()> fn);

// Waits until no task is queued or running, at most `limit`; false when
// some still run then. Called by the program's end, never from a task.
bool wait_for_tasks(std::chrono::milliseconds limit);

}  // namespace velmora::shell
