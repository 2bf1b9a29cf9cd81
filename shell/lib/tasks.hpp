#pragma once
// The task runtime: each task runs on a thread of its own. A few idle
// threads are kept for a while and reused, the one idle last first, and a
// new one is started whenever none is idle, so work that waits never holds
// up other work.
#include <atomic>
#include <chrono>
#include <functional>

namespace velmora::shell {

void spawn_task(std::function<void()> fn);

// Waits until no task is queued or running, at most `limit`; false when
// some still run then. Called by the program's end, never from a task.
bool wait_for_tasks(std::chrono::milliseconds limit);

// A task counted in `live`: one more now, one less once `fn` has returned,
// so that whoever owns what the task uses can wait for it to end.
void spawn_counted_task(std::atomic<int>& live, std::function<void()> fn);

}  // namespace velmora::shell
