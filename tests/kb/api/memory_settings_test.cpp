// The service's allocator settings, each in a forked child so that the arenas
// and heap of the test program do not count: new threads share at most two
// arenas once they are limited, and memory freed inside the heap goes back
// to the system when asked.
#include "internal/bootstrap/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using velmora::kb::bootstrap::LimitMallocArenas;
using velmora::kb::bootstrap::ReturnFreedMemory;

// The exit status of `body` run in a forked child, or -1.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The allocator's arenas, counted in its own report.
int arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++n)
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  std::free(text);
  return n;
}

// The sanitizers' allocator takes the place of the C library's, whose
// settings are under test.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

long resident_kb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  if (f) std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST(MemorySettings, LimitedArenasServeManyThreads) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is in use";
  struct Case {
    const char* name;
    bool limited;
    bool at_most_two;
  } cases[] = {{"limited", true, true}, {"unlimited", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = in_child([&] {
      if (c.limited) LimitMallocArenas();
      // Six threads that each hold a block until all have one, so none can
      // take the arena of one that ended; arenas outlive their threads.
      std::barrier all(6);
      std::vector<std::thread> threads;
      for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
          void* p = std::malloc(1000);
          all.arrive_and_wait();
          std::free(p);
        });
      for (auto& t : threads) t.join();
      int count = arenas();
      return count;
    });
    ASSERT_GT(n, 0);
    EXPECT_EQ(n <= 2, c.at_most_two) << n << " arenas";
  }
}

TEST(MemorySettings, FreedHeapPagesGoBack) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is in use";
  int dropped_mb = in_child([] {
    // 32 MB of small blocks, all freed but the last, which keeps the heap's
    // top from shrinking by itself.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    std::vector<char*> blocks;
    for (int i = 0; i < 32 * 1024; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(1000)));
      blocks.back()[0] = 1;
      for (int j = 0; j < 1000; j += 512) blocks.back()[j] = 1;
    }
    for (size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
    long before = resident_kb();
    ReturnFreedMemory();
    long after = resident_kb();
    std::free(blocks.back());
    return static_cast<int>(std::min<long>(100, (before - after) / 1024));
  });
  EXPECT_GE(dropped_mb, 20);
}

}  // namespace
