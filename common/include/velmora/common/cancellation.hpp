#pragma once
// A shared cancellation flag: cancelled once, observable by polling, by a
// wait with a time limit, and by callbacks; optionally with a deadline that
// the work it is handed to must keep (a deadline does not cancel by itself).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

class CancellationToken {
 public:
  CancellationToken();

  // Cancels the token; callbacks run once, on the cancelling thread.
  void cancel() const;
  bool is_cancelled() const;
  // Waits until cancelled or the time runs out; true when cancelled.
  bool wait_for(std::chrono::milliseconds timeout) const;
  void wait() const;

  // Registers a callback; runs it at once when already cancelled.
  // Returns an id for `remove_callback`.
  std::uint64_t on_cancel(std::function<void()> cb) const;
  void remove_callback(std::uint64_t id) const;

  // A token that is cancelled when this one is (but not the other way round),
  // with this one's deadline.
  CancellationToken child() const;
  // A child whose deadline is no later than now + `d`.
  CancellationToken with_timeout(std::chrono::milliseconds d) const;

  bool has_deadline() const;
  bool deadline_passed() const;
  // Time left before the deadline (zero when passed); nullopt without one.
  std::optional<std::chrono::milliseconds> remaining() const;

  // True for copies of one token.
  bool same_as(const CancellationToken& other) const { return s_ == other.s_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  std::shared_ptr<State> s_;
};

}  // namespace velmora
