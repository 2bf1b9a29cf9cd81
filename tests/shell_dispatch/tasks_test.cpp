#include "shell/lib/tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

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

}  // namespace
}  // namespace velmora::shell
