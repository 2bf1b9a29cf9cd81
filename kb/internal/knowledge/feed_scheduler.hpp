#pragma once
// Fetches the due, enabled feeds once a minute, at most four at a time,
// each within its own time limit.
//
// A pass does not hold up the next one: every tick starts
// a pass of its own, which skips the feeds still being fetched by an earlier
// one, so a slow feed delays no other feed that falls due meanwhile. The
// limit of `conc` fetches at once holds across passes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "internal/document/document.hpp"
#include "internal/knowledge/feed.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::knowledge {

class FeedScheduler {
 public:
  using Option = std::function<void(FeedScheduler&)>;

  explicit FeedScheduler(FeedRepo& repo, std::initializer_list<Option> options = {});

  // Until `ctx` is cancelled; the first pass one tick after the start. Returns
  // once every pass it started has ended.
  void Run(const CancellationToken& ctx);
  // One pass on the calling thread: the due feeds not being fetched already,
  // fetched at most `conc` at once; the number fetched successfully.
  int RunOnce(const CancellationToken& ctx);

  FeedRepo& repo;
  document::SplitConfig split{800, 100};
  std::chrono::milliseconds tick{60000};
  int conc = 4;
  // The whole of one feed's fetch, parse and import.
  std::chrono::milliseconds timeout{60000};
  std::function<Timestamp()> now = &Timestamp::now;
  std::function<void(const std::string&)> logf;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;                // fetches under way, all passes together
  std::set<std::string> claimed_;  // feeds that a pass is fetching or about to
};

// "1m0s", "1.5s", "250ms": a duration as the log lines write it.
std::string durationText(std::chrono::milliseconds d);

}  // namespace velmora::kb::knowledge
