#include "shell/lib/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/platform/task_queue.hpp"

namespace velmora::shell {

namespace {

// Idle threads kept for reuse; any more end as soon as they find no work.
constexpr std::size_t kKeptIdle = 4;

class Pool {
 public:
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++unfinished_;
    }
    if (queue_.push(std::move(fn)) == platform::TaskQueue::Pushed::ToTaker) return;
    std::thread([this] { work(); }).detach();
  }

  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return idle_cv_.wait_for(l, limit, [&] { return unfinished_ == 0; });
  }

 private:
  void work() {
    // After a burst only a few threads stay for the next one.
    while (auto fn = queue_.take_for(std::chrono::seconds(30), kKeptIdle)) {
      fn();
      fn = nullptr;
      std::lock_guard<std::mutex> g(mu_);
      if (--unfinished_ == 0) idle_cv_.notify_all();
    }
  }

  platform::TaskQueue queue_;
  std::mutex mu_;
  std::size_t unfinished_ = 0;  // queued or running
  std::condition_variable idle_cv_;
};

// Lives for the whole process: detached workers may still hold it at exit.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> fn) { pool().spawn(std::move(fn)); }

bool wait_for_tasks(std::chrono::milliseconds limit) { return pool().wait_idle(limit); }

void spawn_counted_task(std::atomic<int>& live, std::function<void()> fn) {
  live.fetch_add(1);
  pool().spawn([&live, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      live.fetch_sub(1);
      throw;
    }
    live.fetch_sub(1);
  });
}

}  // namespace velmora::shell
