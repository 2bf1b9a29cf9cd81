#pragma once
// A queue of functions that threads take from and run: the headless event
// loop takes from one, and the shell's task pool keeps its workers on one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace velmora::shell::platform {

class TaskQueue {
 public:
  using Task = std::function<void()>;

  enum class Pushed {
    Closed,   // the queue is closed: the task stays with the caller
    ToTaker,  // handed to a taker waiting in take()
    Queued,   // queued, with no free taker waiting
  };
  // Hands the task to the taker that began to wait last, whose thread most
  // likely still has in its caches what tasks use, or queues it when none
  // waits (moved from it unless the queue is closed).
  Pushed push(Task&& task);

  // The oldest task, waiting while none is queued and the queue is open;
  // empty once it is closed with none left. Tasks queued before the close
  // are still handed out.
  Task take();
  // As take(), waiting at most `limit`, and not at all when `max_waiting`
  // takers wait already: empty then.
  Task take_for(std::chrono::milliseconds limit, std::size_t max_waiting);

  // The takers waiting now.
  std::size_t waiting() const;

  // No more tasks are accepted; every waiting taker returns.
  void close();
  bool closed() const;
  // Drops the tasks still queued.
  void clear();

 private:
  // A taker waiting for a task of its own.
  struct Waiter {
    std::condition_variable cv;
    Task task;
    bool handed = false;
  };
  Task pop_front();
  // Waits in `l` until a task is handed over or the queue closes, at most
  // until `deadline` when one is given.
  Task wait(std::unique_lock<std::mutex>& l, const std::chrono::steady_clock::time_point* deadline);
  mutable std::mutex mu_;
  std::deque<Task> tasks_;
  std::vector<Waiter*> waiters_;  // the one that began to wait last at the back
  bool closed_ = false;
};

}  // namespace velmora::shell::platform
