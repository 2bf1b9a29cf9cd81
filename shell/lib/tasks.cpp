#include "shell/lib/tasks.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora::shell {

namespace {

class Pool {
 public:
  void spawn(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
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
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
};

// Lives for the whole process: detached workers may still hold it at exit.
Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void spawn_task(std::function<void()> fn) { pool().spawn(std::move(fn)); }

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
