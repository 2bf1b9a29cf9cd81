#pragma once
// The task runtime: each task runs on a thread of its own. Idle threads are
// kept for a while and reused, and a new one is started whenever none is
// idle, so work that waits never holds up other work.
#include <functional>

namespace velmora::shell {

void spawn_task(std::function<void()> fn);

}  // namespace velmora::shell
