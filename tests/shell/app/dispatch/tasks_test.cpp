#include "shell/lib/tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "shell/platform/task_queue.hpp"

namespace velmora::shell {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of tasks that wait for one another needs a thread each; once it is
// over, only a few threads stay idle instead of all of them.
TEST(Tasks, BurstLeavesOnlyAFewIdleThreads) {
  ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(10)));
  std::size_t before = thread_count();
  constexpr int kBurst = 40;
  std::latch all_started(kBurst);
  std::atomic<int> ran{0};
  for (int i = 0; i < kBurst; ++i) {
    spawn_task([&] {
      all_started.arrive_and_wait();
      ran.fetch_add(1);
    });
  }
  ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), kBurst);
  // Threads end just after their last task; give them a moment to go.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() > before + 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(thread_count(), before + 4);

  // The kept threads still serve the next task.
  std::atomic<bool> done{false};
  spawn_task([&] { done = true; });
  ASSERT_TRUE(wait_for_tasks(std::chrono::seconds(10)));
  EXPECT_TRUE(done.load());
}

// A task goes to the taker that began to wait last; queued tasks, with no
// taker waiting, go out oldest first; a close lets the others go.
TEST(TaskQueue, LastWaitingTakerGetsTheTask) {
  platform::TaskQueue q;
  std::vector<int> got(3, 0);
  auto taker = [&](int i) {
    return std::thread([&, i] {
      if (auto t = q.take()) {
        got[static_cast<std::size_t>(i)] = 1;
        t();
      }
    });
  };
  auto wait_until = [&](std::size_t n) {
    while (q.waiting() < n) std::this_thread::yield();
  };
  std::thread a = taker(0);
  wait_until(1);
  std::thread b = taker(1);
  wait_until(2);
  std::thread c = taker(2);
  wait_until(3);
  int ran = 0;
  EXPECT_EQ(q.push([&] { ++ran; }), platform::TaskQueue::Pushed::ToTaker);
  c.join();
  EXPECT_EQ(got, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(q.push([&] { ++ran; }), platform::TaskQueue::Pushed::ToTaker);
  b.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 1}));
  q.close();
  a.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(ran, 2);

  platform::TaskQueue queued;
  std::string order;
  for (char ch : std::string("xyz"))
    EXPECT_EQ(queued.push([&order, ch] { order += ch; }), platform::TaskQueue::Pushed::Queued);
  while (auto t = queued.take_for(std::chrono::milliseconds(0), 1)) t();
  EXPECT_EQ(order, "xyz");
  EXPECT_EQ(queued.waiting(), 0u);
}

// A taker that waits out its limit leaves no trace: the next task is queued.
TEST(TaskQueue, TakerThatTimesOutIsNoLongerWaiting) {
  platform::TaskQueue q;
  EXPECT_FALSE(q.take_for(std::chrono::milliseconds(5), 4));
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(q.push([] {}), platform::TaskQueue::Pushed::Queued);
  EXPECT_TRUE(q.take_for(std::chrono::milliseconds(0), 4));
}

}  // namespace
}  // namespace velmora::shell
