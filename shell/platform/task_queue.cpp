#include "shell/platform/task_queue.hpp"

#include <utility>

namespace velmora::shell::platform {

TaskQueue::Pushed TaskQueue::push(Task&& task) {
  bool to_taker;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return Pushed::Closed;
    tasks_.push_back(std::move(task));
    // Each task ahead of this one has a waiting taker of its own already.
    to_taker = waiting_ > tasks_.size() - 1;
  }
  cv_.notify_one();
  return to_taker ? Pushed::ToTaker : Pushed::Queued;
}

TaskQueue::Task TaskQueue::pop_front() {
  if (tasks_.empty()) return {};
  Task t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

TaskQueue::Task TaskQueue::take() {
  std::unique_lock<std::mutex> l(mu_);
  ++waiting_;
  cv_.wait(l, [&] { return closed_ || !tasks_.empty(); });
  --waiting_;
  return pop_front();
}

TaskQueue::Task TaskQueue::take_for(std::chrono::milliseconds limit, std::size_t max_waiting) {
  std::unique_lock<std::mutex> l(mu_);
  if (tasks_.empty()) {
    if (waiting_ >= max_waiting) return {};
    ++waiting_;
    cv_.wait_for(l, limit, [&] { return closed_ || !tasks_.empty(); });
    --waiting_;
  }
  return pop_front();
}

void TaskQueue::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool TaskQueue::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void TaskQueue::clear() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    dropped.swap(tasks_);
  }
}

}  // namespace velmora::shell::platform
