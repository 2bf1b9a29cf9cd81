/*
 * Copies of a token share one State, whose mutex guards the flag and the callbacks. Cancelling
 * sets the flag once, wakes the waiters and runs the callbacks, and a child is linked to its
 * parent by such a callback. A deadline is only compared with the clock: its passing does not set
 * the flag or wake a waiter.
 */
#include "velmora/common/cancellation.hpp"

#include <vector>

namespace velmora {

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    // Moved out so that they run after the lock is released and may use this token themselves.
    for (auto& [id, cb] : s_->callbacks) run.push_back(std::move(cb));
    s_->callbacks.clear();
  }
  s_->cv.notify_all();
  for (auto& cb : run) cb();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->cancelled; });
}

std::uint64_t CancellationToken::on_cancel(std::function<void()> cb) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(cb));
      return id;
    }
  }
  // Already cancelled: the callback runs at once on the caller's thread and is not stored.
  cb();
  return 0;
}

void CancellationToken::remove_callback(std::uint64_t id) const {
  std::lock_guard lock(s_->mu);
  // Does nothing once cancel has taken the callbacks, and does not wait for one still running.
  s_->callbacks.erase(id);
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  c.s_->deadline = s_->deadline;  // fixed at creation, read without the lock
  // The parent's callback holds only a weak reference, so a dropped child is freed.
  std::weak_ptr<State> weak = c.s_;
  on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.s_ = s;
      t.cancel();
    }
  });
  return c;
}

CancellationToken CancellationToken::with_timeout(std::chrono::milliseconds d) const {
  CancellationToken c = child();
  auto when = std::chrono::steady_clock::now() + d;
  // A child can only shorten the limit: with 2 s left on the parent, asking for 5 s keeps 2 s.
  if (when < c.s_->deadline) c.s_->deadline = when;
  return c;
}

bool CancellationToken::has_deadline() const { return s_->deadline != std::chrono::steady_clock::time_point::max(); }

bool CancellationToken::deadline_passed() const {
  return has_deadline() && std::chrono::steady_clock::now() >= s_->deadline;
}

std::optional<std::chrono::milliseconds> CancellationToken::remaining() const {
  if (!has_deadline()) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s_->deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.4 ms left gives 0 before deadline_passed turns true.
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace velmora
