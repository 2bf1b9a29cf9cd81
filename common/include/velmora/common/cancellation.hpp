#pragma once
// A shared cancellation flag: cancelled once, observable by polling, by a
// wait with a time limit, and by callbacks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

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

  // A token that is cancelled when this one is (but not the other way round).
  CancellationToken child() const;

  // True for copies of one token.
  bool same_as(const CancellationToken& other) const { return s_ == other.s_; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> s_;
};

}  // namespace velmora
