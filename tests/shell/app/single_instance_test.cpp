/*
 * Checks that one shell per user holds the instance directory and that later starts reach it. A
 * claim has three outcomes: an error, a result with primary set for the holder, or a result
 * without it after the arguments were handed over. The holder must call serve() to receive them,
 * and its claim lasts as long as the returned object lives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "shell/platform/gtk/single_instance.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

using shell::platform::SingleInstance;

TEST(SingleInstanceTest, LaterStartHandsItsArgumentsToTheFirst) {
  TempHome home;
  std::string dir = shell::platform::instance_dir();
  EXPECT_EQ(dir, home.path() + "/.run/velmora");
  auto first = SingleInstance::claim(dir, {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  struct stat st;
  // The mask drops the file type bits that stat reports along with the permissions.
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string cwd;
  bool done = false;
  // done is set under the same lock as the data, so the waiting test sees complete arguments once
  // it wakes.
  first->primary->serve([&](std::vector<std::string> args, std::string dir_of_second) {
    std::lock_guard<std::mutex> g(mu);
    got = std::move(args);
    cwd = std::move(dir_of_second);
    done = true;
    cv.notify_all();
  });

  auto second = SingleInstance::claim(dir, {"--flag", "文件.md"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return done; }));
  EXPECT_EQ(got, (std::vector<std::string>{"--flag", "文件.md"}));
  EXPECT_EQ(cwd, std::filesystem::current_path().string());
}

TEST(SingleInstanceTest, LeftoverSocketOfAnEndedInstanceDoesNotBlockANewOne) {
  TempHome home;
  std::string dir = shell::platform::instance_dir();
  {
    // The inner block ends the first instance before the next claim is made.
    auto first = SingleInstance::claim(dir, {});
    ASSERT_TRUE(first && first->primary);
  }
  // A plain file takes the socket's place, so the new claim has to replace whatever lies there.
  write_text(dir + "/instance.sock", "stale");
  auto again = SingleInstance::claim(dir, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->primary);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// The instance directory may lie in a shared place: one that others may
// enter is refused, and a start that must not hand over fails while the
// lock is held.
TEST(SingleInstanceTest, ADirectoryOpenToOthersIsRefused) {
  TempHome home;
  std::string dir = home.path() + "/shared";
  // The umask cuts the mode of a new directory, for example 0777 to 0755 under 022, so chmod sets
  // it outright.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  auto c = SingleInstance::claim(dir, {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("open to other users"), std::string::npos) << c.error();
}

TEST(SingleInstanceTest, AnExclusiveClaimFailsWhileAnotherHoldsTheLock) {
  TempHome home;
  std::string dir = shell::platform::instance_dir();
  auto first = SingleInstance::claim_exclusive(dir);
  ASSERT_TRUE(first) << first.error();
  // first is still alive here and holds the lock, even against a claim from the same process.
  auto second = SingleInstance::claim_exclusive(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another Velmora shell is running for this user");
}

}  // namespace
}  // namespace velmora::test
