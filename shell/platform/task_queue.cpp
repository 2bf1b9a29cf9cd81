/*
 * Passes tasks from pushing threads to taking threads, with one mutex guarding the queued tasks,
 * the list of waiting takers and the closed flag. A taker registers only when nothing is queued,
 * and a push queues only when nobody is registered, so the two lists are not both filled at once.
 */
#include "shell/platform/task_queue.hpp"

#include <algorithm>
#include <utility>

namespace velmora::shell::platform {

TaskQueue::Pushed TaskQueue::push(Task&& task) {
  Waiter* taker;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return Pushed::Closed;
    if (waiters_.empty()) {
      tasks_.push_back(std::move(task));
      return Pushed::Queued;
    }
    taker = waiters_.back();
    waiters_.pop_back();
    taker->task = std::move(task);
    taker->handed = true;
    // Notified under the lock: the waiter, and with it its condition
    // variable, is gone once it sees the task and returns.
    taker->cv.notify_one();
  }
  return Pushed::ToTaker;
}

TaskQueue::Task TaskQueue::pop_front() {
  if (tasks_.empty()) return {};
  Task t = std::move(tasks_.front());
  tasks_.pop_front();
  return t;
}

TaskQueue::Task TaskQueue::wait(std::unique_lock<std::mutex>& l,
                                const std::chrono::steady_clock::time_point* deadline) {
  Waiter me;
  waiters_.push_back(&me);
  // A handed task counts even when the deadline passed or the queue closed meanwhile; dropping it
  // would lose work already reported as ToTaker.
  auto ready = [&] { return me.handed || closed_; };
  if (deadline) me.cv.wait_until(l, *deadline, ready);
  else me.cv.wait(l, ready);
  if (me.handed) return std::move(me.task);
  // Nobody handed this taker a task, so its pointer is still listed and must go before `me` is
  // destroyed.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
  return pop_front();
}

TaskQueue::Task TaskQueue::take() {
  std::unique_lock<std::mutex> l(mu_);
  if (!tasks_.empty() || closed_) return pop_front();
  return wait(l, nullptr);
}

TaskQueue::Task TaskQueue::take_for(std::chrono::milliseconds limit, std::size_t max_waiting) {
  // Fixed before locking, so time spent waiting for the mutex counts against the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> l(mu_);
  if (!tasks_.empty() || closed_) return pop_front();
  if (waiters_.size() >= max_waiting) return {};
  return wait(l, &deadline);
}

std::size_t TaskQueue::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

void TaskQueue::close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  for (Waiter* w : waiters_) w->cv.notify_one();
}

bool TaskQueue::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void TaskQueue::clear() {
  // Dropped tasks are destroyed after the lock is released, so a destructor that calls back into
  // the queue cannot deadlock.
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> g(mu_);
    dropped.swap(tasks_);
  }
}

}  // namespace velmora::shell::platform
