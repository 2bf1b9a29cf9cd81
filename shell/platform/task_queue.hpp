#pragma once
// A queue of functions that threads take from and run: the headless event
// loop takes from one, and the shell's task pool keeps its workers on one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velmora::shell::platform {

class TaskQueue {
 public:
  using Task = std::function<void()>;

  enum class Pushed {
    Closed,   // the queue is closed: the task stays with the caller
    ToTaker,  // a taker waiting in take() is free for it
    Queued,   // queued, with no free taker waiting
  };
  // Queues the task (moved from it unless the queue is closed).
  Pushed push(Task&& task);

  // The oldest task, waiting while none is queued and the queue is open;
  // empty once it is closed with none left. Tasks queued before the close
  // are still handed out.
  Task take();
  // As take(), waiting at most `limit`, and not at all when `max_waiting`
  // takers wait already: empty then.
  Task take_for(std::chrono::milliseconds limit, std::size_t max_waiting);

  // No more tasks are accepted; every waiting taker returns.
  void close();
  bool closed() const;
  // Drops the tasks still queued.
  void clear();

 private:
  Task pop_front();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::shell::platform
