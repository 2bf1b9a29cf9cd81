#pragma once
// The one owner of publishing's running slot and waiting line. One lock
// covers the slot, the queue (at most five waiting) and the closed flag, so
// no two runs overlap, a cancel is never lost and nothing starts after the
// shell has begun to stop. Each operation is one hold of that lock; the
// callers emit events and start tasks after it is released.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/publish.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

inline constexpr std::uint16_t kDefaultBackendPort = 8910;

// Everything one run needs, taken when it was started.
struct QueuedPublish {
  std::string task_id;
  std::string content_type;
  std::int64_t content_id = 0;
  PublishRequestBody request;
  std::string token;
  std::uint16_t port = kDefaultBackendPort;
};

class PublishScheduler {
 public:
  static constexpr std::size_t kMaxWaiting = 5;

  // A run that holds the slot. `serial` tells it from any earlier holder.
  struct Run {
    QueuedPublish entry;
    CancellationToken token;
    std::uint64_t serial = 0;
  };

  struct Started {
    enum class Kind { RunNow, Queued, Full, Closed };
    Kind kind = Kind::Closed;
    std::size_t position = 0;  // Queued: 1 to 5
    std::optional<Run> run;    // RunNow: the run now holding the slot
  };
  // Tests for a free slot and takes it, or queues, in one hold.
  Started start(QueuedPublish entry);

  enum class Cancelled { Running, Waiting, Nothing };
  // Cancels the run holding the slot (once: a second cancel finds nothing),
  // else removes the first waiting entry with this id.
  Cancelled cancel(std::string_view task_id);

  // The runner's step: when the slot is free and the scheduler open, takes
  // the front entry and reserves the slot for it (before the runner's pause).
  std::optional<Run> take_next();
  // After the pause: false when the reserved run was cancelled meanwhile.
  bool begin(std::uint64_t serial);
  // True while `serial` holds the slot and is not cancelled.
  bool is_current(std::uint64_t serial);
  // Frees the slot when `serial` holds it.
  void end(std::uint64_t serial);

  // Sign-out: cancels the running run without an event; true when there was one.
  bool cancel_running();
  // A run holds the slot (a service update refuses then).
  bool is_running();
  // Shutdown: closes the scheduler, cancels the running run silently and
  // empties the queue; returns the ids that waited, front to back.
  std::vector<std::string> close();

  // For inspection.
  std::optional<std::string> running_id();
  std::vector<std::string> waiting_ids();

 private:
  struct Slot {
    std::string task_id;
    CancellationToken token;
    std::uint64_t serial = 0;
    bool cancelled = false;
  };
  Run reserve(QueuedPublish entry);  // with mu_ held

  std::mutex mu_;
  std::optional<Slot> slot_;
  std::deque<QueuedPublish> queue_;
  bool closed_ = false;
  std::uint64_t next_serial_ = 1;
};

}  // namespace velmora::shell
