/*
 * Runs feed fetches on two layers of threads: Run starts a pass per tick, and RunOnce starts a
 * thread for each due feed it claims. The passes share claimed_ and running_ under mu_, which
 * keeps a feed with one pass at a time and the fetches within conc. Threads are joined before the
 * function that started them returns, so their references to its locals stay valid.
 */
#include "internal/knowledge/feed_scheduler.hpp"

#include <fmt/format.h>

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "velmora/common/log.hpp"

namespace velmora::kb::knowledge {

FeedScheduler::FeedScheduler(FeedRepo& r, std::initializer_list<Option> options)
    : repo(r), logf([](const std::string& line) { velmora::logf("{}", line); }) {
  // Applied after the defaults are in place, so an option can replace them, logf included.
  for (const auto& o : options) o(*this);
}

void FeedScheduler::Run(const CancellationToken& ctx) {
  logf(fmt::format("[kb] feed scheduler started (tick={}, concurrency={})", durationText(tick), conc));
  struct Pass {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list keeps its elements in place, and each thread holds a reference to its own Pass.
  std::list<Pass> passes;
  while (!ctx.wait_for(tick)) {
    passes.remove_if([](Pass& p) {
      if (!p.done) return false;
      p.thread.join();
      return true;
    });
    Pass& p = passes.emplace_back();
    p.thread = std::thread([this, &ctx, &p] {
      RunOnce(ctx);
      p.done = true;
    });
  }
  for (Pass& p : passes) p.thread.join();
  logf("[kb] feed scheduler stopped");
}

int FeedScheduler::RunOnce(const CancellationToken& ctx) {
  auto due = repo.ListDue(ctx, now());
  if (!due) {
    logf(fmt::format("[kb] feed scheduler list due: {}", due.error().text()));
    return 0;
  }
  // Claimed at once, so that a later pass leaves them to this one.
  std::vector<Feed> mine;
  {
    std::lock_guard lock(mu_);
    for (Feed& f : *due)
      if (claimed_.insert(f.id).second) mine.push_back(std::move(f));
  }
  int ok = 0;
  std::vector<std::thread> tasks;
  std::size_t launched = 0;
  for (; launched < mine.size(); ++launched) {
    {
      std::unique_lock lock(mu_);
      // A cancelled token wakes no one: look again now and then.
      while (
          !cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return running_ < conc || ctx.is_cancelled(); })) {
      }
      if (ctx.is_cancelled()) break;
      // Counted before the thread exists, so another pass cannot take the same slot.
      ++running_;
    }
    tasks.emplace_back([this, &ctx, &ok, feed = mine[launched]] {
      // The time limit covers the whole fetch: the download, the parse of
      // the document and of every entry, and the imports.
      CancellationToken fetch_ctx = ctx.with_timeout(timeout);
      std::thread timer([&] {
        if (!fetch_ctx.wait_for(timeout)) fetch_ctx.cancel();
      });
      auto r = repo.FetchNow(fetch_ctx, feed.id, split);
      // Wakes the timer when the fetch ends early; otherwise the join would last the full timeout.
      fetch_ctx.cancel();
      timer.join();
      std::lock_guard lock(mu_);
      if (r) ++ok;
      else logf(fmt::format("[kb] feed scheduler fetch {} ({}): {}", feed.id, redactURL(feed.url), r.error().text()));
      --running_;
      // Released only after FetchNow has recorded its outcome.
      claimed_.erase(feed.id);
      cv_.notify_all();
    });
  }
  {
    std::lock_guard lock(mu_);
    // After a cancelled launch loop, feeds never started must give up their claims.
    for (std::size_t i = launched; i < mine.size(); ++i) claimed_.erase(mine[i].id);
  }
  for (auto& t : tasks) t.join();
  std::lock_guard lock(mu_);
  return ok;
}

std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  // 5400000 ms gives "1h30m0s".
  auto h = ms / 3600000, m = ms / 60000 % 60;
  double s = static_cast<double>(ms % 60000) / 1000.0;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", s);
  return out;
}

}  // namespace velmora::kb::knowledge
