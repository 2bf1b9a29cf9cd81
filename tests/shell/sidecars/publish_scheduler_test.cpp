// The publish scheduler alone: slot, queue and closing, without streams.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/state/publish_scheduler.hpp"

using namespace velmora::shell;
using Kind = PublishScheduler::Started::Kind;

namespace {

// Drives the scheduler by hand, with the test in the part of the runner. A start takes the free
// slot, queues behind it or is refused; take_next moves the head of the queue into the slot, begin
// confirms it and end frees it by serial. A cancel of the running entry only marks it, so the slot
// stays held until end is called. The entries differ only in their task id, and the last test
// races start from several threads.
QueuedPublish entry(const std::string& id) { return QueuedPublish{id, "article", 1, {}, "tok", 1234}; }

TEST(PublishScheduler, OneRunsFiveWaitTheSeventhIsRefused) {
  PublishScheduler s;
  auto first = s.start(entry("r"));
  ASSERT_EQ(first.kind, Kind::RunNow);
  ASSERT_TRUE(first.run);
  EXPECT_EQ(first.run->entry.task_id, "r");
  // Positions count from 1 and leave out the running entry: with r in the slot, q1 gets 1 and q5
  // gets 5.
  for (std::size_t i = 1; i <= 5; ++i) {
    auto q = s.start(entry("q" + std::to_string(i)));
    EXPECT_EQ(q.kind, Kind::Queued);
    EXPECT_EQ(q.position, i);
  }
  EXPECT_EQ(s.start(entry("q6")).kind, Kind::Full);
  EXPECT_EQ(s.waiting_ids(), (std::vector<std::string>{"q1", "q2", "q3", "q4", "q5"}));
  EXPECT_EQ(s.running_id(), "r");
}

TEST(PublishScheduler, CancelsTheRunOnceAndWaitingEntriesAnywhere) {
  PublishScheduler s;
  auto run = s.start(entry("r")).run;
  s.start(entry("a"));
  s.start(entry("b"));
  s.start(entry("c"));
  EXPECT_EQ(s.cancel("b"), PublishScheduler::Cancelled::Waiting);
  EXPECT_EQ(s.waiting_ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(s.cancel("r"), PublishScheduler::Cancelled::Running);
  EXPECT_TRUE(run->token.is_cancelled());
  EXPECT_EQ(s.cancel("r"), PublishScheduler::Cancelled::Nothing);  // no second publish:cancelled
  EXPECT_EQ(s.cancel("nope"), PublishScheduler::Cancelled::Nothing);
  // The cancelled run holds the slot until its stream has ended.
  EXPECT_TRUE(s.is_running());
  // The slot is still taken, but a cancelled run is no longer the current one; the two answers
  // differ until end.
  EXPECT_FALSE(s.is_current(run->serial));
  EXPECT_FALSE(s.take_next());
  EXPECT_EQ(s.start(entry("d")).kind, Kind::Queued);
  s.end(run->serial);
  EXPECT_FALSE(s.is_running());
}

TEST(PublishScheduler, TheRunnerReservesTheSlotBeforeItsPause) {
  PublishScheduler s;
  auto run = s.start(entry("r")).run;
  s.start(entry("a"));
  s.start(entry("b"));
  EXPECT_FALSE(s.take_next());  // the slot is held
  s.end(run->serial);
  // The entry fills the slot from here on, before begin is called, so it counts as running during
  // the pause.
  auto a = s.take_next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->entry.task_id, "a");
  // A start during the pause queues behind the reserved entry.
  EXPECT_EQ(s.start(entry("c")).kind, Kind::Queued);
  EXPECT_FALSE(s.take_next());
  // A cancel during the pause: the entry never begins; the next one follows.
  EXPECT_EQ(s.cancel("a"), PublishScheduler::Cancelled::Running);
  // Even an entry that never began must give the slot back through end before b can be taken.
  EXPECT_FALSE(s.begin(a->serial));
  s.end(a->serial);
  auto b = s.take_next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entry.task_id, "b");
  EXPECT_TRUE(s.begin(b->serial));
  // An end of an older holder leaves the newer one in place.
  s.end(a->serial);
  EXPECT_EQ(s.running_id(), "b");
}

TEST(PublishScheduler, CloseEmptiesTheQueueInOrderAndStartsNothingAfterwards) {
  PublishScheduler s;
  auto run = s.start(entry("r")).run;
  s.start(entry("a"));
  s.start(entry("b"));
  // Only the waiting ids are returned, oldest first; the running r has its token cancelled
  // instead.
  EXPECT_EQ(s.close(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(run->token.is_cancelled());
  EXPECT_EQ(s.cancel("r"), PublishScheduler::Cancelled::Nothing);  // cancelled silently, once
  EXPECT_EQ(s.start(entry("c")).kind, Kind::Closed);
  s.end(run->serial);
  EXPECT_FALSE(s.take_next());
  EXPECT_TRUE(s.close().empty());
}

TEST(PublishScheduler, SignOutCancelsTheRunningRunOnly) {
  PublishScheduler s;
  EXPECT_FALSE(s.cancel_running());
  auto run = s.start(entry("r")).run;
  s.start(entry("a"));
  EXPECT_TRUE(s.cancel_running());
  EXPECT_TRUE(run->token.is_cancelled());
  // The run is already cancelled, so there is nothing left to cancel although no end has freed the
  // slot.
  EXPECT_FALSE(s.cancel_running());
  EXPECT_EQ(s.waiting_ids(), (std::vector<std::string>{"a"}));
}

// No thread calls end, so the counts do not depend on the order: of 8 starts one runs, five wait
// and 8 - 1 - 5 = 2 are refused. The rounds repeat the race with fresh schedulers.
TEST(PublishScheduler, StartsAtOnceFromManyThreadsGiveOneRun) {
  for (int round = 0; round < 20; ++round) {
    PublishScheduler s;
    std::atomic<int> run_now{0}, queued{0}, full{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        switch (s.start(entry("t" + std::to_string(i))).kind) {
          case Kind::RunNow: ++run_now; break;
          case Kind::Queued: ++queued; break;
          case Kind::Full: ++full; break;
          case Kind::Closed: break;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(run_now.load(), 1);
    EXPECT_EQ(queued.load(), 5);
    EXPECT_EQ(full.load(), 2);
  }
}

}  // namespace
