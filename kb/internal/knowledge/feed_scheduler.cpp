#include "internal/knowledge/feed_scheduler.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "velmora/common/log.hpp"

namespace velmora::kb::knowledge {

FeedScheduler::FeedScheduler(FeedRepo& r, std::initializer_list<Option> options)
    : repo(r), logf([](const std::string& line) { velmora::logf("{}", line); }) {
  for (const auto& o : options) o(*this);
}

void FeedScheduler::Run(const CancellationToken& ctx) {
  logf(fmt::format("[kb] feed scheduler started (tick={}, concurrency={})", durationText(tick), conc));
  while (!ctx.wait_for(tick)) RunOnce(ctx);
  logf("[kb] feed scheduler stopped");
}

int FeedScheduler::RunOnce(const CancellationToken& ctx) {
  auto due = repo.ListDue(ctx, now());
  if (!due) {
    logf(fmt::format("[kb] feed scheduler list due: {}", due.error().text()));
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int ok = 0;
  std::vector<std::thread> tasks;
  for (const Feed& feed : *due) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return running < conc || ctx.is_cancelled(); });
      if (ctx.is_cancelled()) break;
      ++running;
    }
    tasks.emplace_back([&, feed] {
      CancellationToken fetch_ctx = ctx.child();
      std::thread timer([&] {
        if (!fetch_ctx.wait_for(timeout)) fetch_ctx.cancel();
      });
      auto r = repo.FetchNow(fetch_ctx, feed.id, split);
      fetch_ctx.cancel();
      timer.join();
      std::lock_guard lock(mu);
      if (r) ++ok;
      else logf(fmt::format("[kb] feed scheduler fetch {} ({}): {}", feed.id, redactURL(feed.url), r.error().text()));
      --running;
      cv.notify_all();
    });
  }
  for (auto& t : tasks) t.join();
  return ok;
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  auto h = ms / 3600000, m = ms / 60000 % 60;
  double s = static_cast<double>(ms % 60000) / 1000.0;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", s);
  return out;
}

}  // namespace velmora::kb::knowledge
