/*
 * Moves a publish from start, through a wait if need be, into the slot and out again. A start that
 * finds the slot free gets its Run at once; otherwise the entry waits until take_next promotes it
 * after end has freed the slot. Cancelling marks the slot and its token but leaves it occupied, so
 * the runner must still call end with its serial. After close, start and take_next hand out no
 * run.
 */
#include "shell/state/publish_scheduler.hpp"

#include <algorithm>

namespace velmora::shell {

PublishScheduler::Run PublishScheduler::reserve(QueuedPublish entry) {
  Run run{std::move(entry), CancellationToken(), next_serial_++};
  // The slot keeps its own id and token, so cancel can act while the caller holds the Run.
  slot_ = Slot{run.entry.task_id, run.token, run.serial, false};
  return run;
}

PublishScheduler::Started PublishScheduler::start(QueuedPublish entry) {
  std::lock_guard g(mu_);
  Started out;
  if (closed_) return out;
  if (!slot_) {
    out.kind = Started::Kind::RunNow;
    out.run = reserve(std::move(entry));
    return out;
  }
  if (queue_.size() >= kMaxWaiting) {
    out.kind = Started::Kind::Full;
    return out;
  }
  queue_.push_back(std::move(entry));
  out.kind = Started::Kind::Queued;
  // Counted after the push: with two entries already waiting, the new one gets position 3.
  out.position = queue_.size();
  return out;
}

PublishScheduler::Cancelled PublishScheduler::cancel(std::string_view task_id) {
  std::lock_guard g(mu_);
  if (slot_ && slot_->task_id == task_id) {
    if (slot_->cancelled) return Cancelled::Nothing;
    slot_->cancelled = true;
    slot_->token.cancel();
    return Cancelled::Running;
  }
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const QueuedPublish& q) { return q.task_id == task_id; });
  if (it == queue_.end()) return Cancelled::Nothing;
  queue_.erase(it);
  return Cancelled::Waiting;
}

std::optional<PublishScheduler::Run> PublishScheduler::take_next() {
  std::lock_guard g(mu_);
  if (closed_ || slot_ || queue_.empty()) return std::nullopt;
  QueuedPublish entry = std::move(queue_.front());
  queue_.pop_front();
  return reserve(std::move(entry));
}

bool PublishScheduler::begin(std::uint64_t serial) { return is_current(serial); }

bool PublishScheduler::is_current(std::uint64_t serial) {
  std::lock_guard g(mu_);
  return slot_ && slot_->serial == serial && !slot_->cancelled;
}

void PublishScheduler::end(std::uint64_t serial) {
  std::lock_guard g(mu_);
  // Serials are not reused, so a repeated end(4) after run 5 took the slot leaves run 5 in place.
  if (slot_ && slot_->serial == serial) slot_.reset();
}

bool PublishScheduler::cancel_running() {
  std::lock_guard g(mu_);
  if (!slot_ || slot_->cancelled) return false;
  slot_->cancelled = true;
  slot_->token.cancel();
  return true;
}

bool PublishScheduler::is_running() {
  std::lock_guard g(mu_);
  return slot_.has_value();
}

std::vector<std::string> PublishScheduler::close() {
  std::lock_guard g(mu_);
  closed_ = true;
  if (slot_ && !slot_->cancelled) {
    slot_->cancelled = true;
    slot_->token.cancel();
  }
  std::vector<std::string> ids;
  for (auto& q : queue_) ids.push_back(std::move(q.task_id));
  queue_.clear();
  return ids;
}

std::optional<std::string> PublishScheduler::running_id() {
  std::lock_guard g(mu_);
  if (!slot_) return std::nullopt;
  return slot_->task_id;
}

std::vector<std::string> PublishScheduler::waiting_ids() {
  std::lock_guard g(mu_);
  std::vector<std::string> ids;
  for (const auto& q : queue_) ids.push_back(q.task_id);
  return ids;
}

}  // namespace velmora::shell
