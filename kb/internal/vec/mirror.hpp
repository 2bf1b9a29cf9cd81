#pragma once
// The vector table's compact in-memory copy, kept in step with it: every
// write transaction of the Repo bumps a generation number stored beside the
// table and hands its changes over once it has committed; a search uses the
// copy only when its generation is the one its own read snapshot sees, and
// otherwise the table answers while the copy is reloaded in the background
// (at start-up, after a write of another process, after a missed change).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/vec/quantized.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::vec {

struct Hit;

// Vector components one commit hands over at most (unless its Repo is given
// another bound): a larger commit hands over a Reload instead, and the copy
// is loaded again from the table.
inline constexpr size_t kMaxOpFloats = 16u << 20;

// One change of a write transaction.
struct Op {
  enum Kind { Put, Remove, Clear, Reload } kind;
  std::string id;
  std::vector<float> v;
  std::int64_t dim = 0;  // of Clear
};

// The generation of the table's contents, in the caller's transaction.
Result<std::uint64_t> read_generation(db::Conn& c);
Result<std::uint64_t> bump_generation(db::Conn& c);

class Mirror {
 public:
  // Null when the generation cannot be kept (the search then always asks
  // the table). Starts loading the copy in the background.
  static std::unique_ptr<Mirror> Start(std::shared_ptr<db::Pool> pool);
  ~Mirror();

  // Held from before the COMMIT of a write until Committed, so that changes
  // reach the copy in commit order.
  std::unique_lock<std::shared_mutex> LockForCommit() { return std::unique_lock(mu_); }
  void Committed(std::uint64_t generation, std::vector<Op> ops);

  // The k nearest by the copy, inside the caller's read transaction whose
  // generation is `generation`; nullopt when the table must answer.
  std::optional<std::vector<Hit>> Search(db::Conn& c, std::uint64_t generation, std::span<const float> q, size_t k);

  // Waits until the copy matches the table (tests and benchmarks); false
  // when it did not within the time.
  bool WaitReady(std::chrono::milliseconds timeout);
  size_t MemoryBytes() const;
  // Searches the copy answered (the rest went to the table).
  std::uint64_t Answered() const { return answered_.load(); }

 private:
  explicit Mirror(std::shared_ptr<db::Pool> pool);
  void RequestReload();
  void Loader();
  void Load();
  static bool Apply(QuantizedCopy& copy, const std::vector<Op>& ops);

  std::shared_ptr<db::Pool> pool_;
  mutable std::shared_mutex mu_;  // guards everything below but the loader's flag
  std::unique_ptr<QuantizedCopy> copy_;
  std::uint64_t generation_ = 0;
  // Own commits made while a load runs, for the load to catch up with; empty
  // otherwise, so that no vectors stay behind once they are in the copy.
  std::deque<std::pair<std::uint64_t, std::vector<Op>>> log_;
  size_t log_floats_ = 0;  // vector components the log holds
  bool loading_ = false;

  std::mutex loader_mu_;
  std::condition_variable loader_cv_;
  std::condition_variable ready_cv_;
  bool reload_ = true;
  bool stop_ = false;
  CancellationToken stop_token_;
  std::thread loader_;
  std::atomic<std::uint64_t> answered_{0};
};

}  // namespace velmora::kb::vec
