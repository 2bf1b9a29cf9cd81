#include "shell/lib/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::shell {

namespace {

// Idle threads kept for reuse; any more end as soon as they find no work.
constexpr std::size_t kKeptIdle = 4;

class Pool {
 public:
  void spawn(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    ++unfinished_;
    queue_.push_back(std::move(fn));
    if (idle_ > queue_.size() - 1) {
      cv_.notify_one();
      return;
    }
    l.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (queue_.empty()) {
        // After a burst only a few threads stay for the next one.
        if (idle_ >= kKeptIdle) return;
        ++idle_;
        bool got = cv_.wait_for(l, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) return;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      if (--unfinished_ == 0) idle_cv_.notify_all();
    }
  }

 public:
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return idle_cv_.wait_for(l, limit, [&] { return unfinished_ == 0; });
  }

 private:

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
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
