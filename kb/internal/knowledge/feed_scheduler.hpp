#pragma once
// Fetches the due, enabled feeds once a minute, at most four at a time,
// each within its own time limit.
#include <chrono>
#include <functional>
#include <string>

#include "internal/document/document.hpp"
#include "internal/knowledge/feed.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::knowledge {

class FeedScheduler {
 public:
  using Option = std::function<void(FeedScheduler&)>;

  explicit FeedScheduler(FeedRepo& repo, std::initializer_list<Option> options = {});

  // Until `ctx` is cancelled; the first pass one tick after the start.
  void Run(const CancellationToken& ctx);
  // One pass; the number of feeds fetched successfully.
  int RunOnce(const CancellationToken& ctx);

  FeedRepo& repo;
  document::SplitConfig split{800, 100};
  std::chrono::milliseconds tick{60000};
  int conc = 4;
  std::chrono::milliseconds timeout{60000};
  std::function<Timestamp()> now = &Timestamp::now;
  std::function<void(const std::string&)> logf;
};

// "1m0s", "1.5s", "250ms": a duration as the log lines write it.
std::string durationText(std::chrono::milliseconds d);

}  // namespace velmora::kb::knowledge
