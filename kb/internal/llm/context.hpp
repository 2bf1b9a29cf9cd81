#pragma once
// The cancellation context of a provider call: an optional cancellation
// token and an optional deadline. Either ends the call.
#include <chrono>
#include <optional>

#include "velmora/common/cancellation.hpp"

namespace velmora::kb::llm {

struct Context {
  using Clock = std::chrono::steady_clock;

  std::optional<CancellationToken> cancel;
  Clock::time_point deadline = Clock::time_point::max();

  static Context Background() { return {}; }
  static Context WithToken(CancellationToken t) { return Context{std::move(t), Clock::time_point::max()}; }

  // The same context with a deadline no later than now + d.
  Context WithTimeout(std::chrono::milliseconds d) const {
    Context c = *this;
    auto when = Clock::now() + d;
    if (when < c.deadline) c.deadline = when;
    return c;
  }
  bool HasDeadline() const { return deadline != Clock::time_point::max(); }
  bool DeadlinePassed() const { return HasDeadline() && Clock::now() >= deadline; }
  bool Cancelled() const { return cancel && cancel->is_cancelled(); }
  // Time left before the deadline (zero when passed); nullopt without one.
  std::optional<std::chrono::milliseconds> Remaining() const {
    if (!HasDeadline()) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }
};

}  // namespace velmora::kb::llm
