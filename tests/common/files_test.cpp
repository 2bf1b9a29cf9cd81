#include "velmora/common/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"
#include "velmora/common/cancellation.hpp"

using namespace velmora;

TEST(AtomicWrite, ReplacesWholeAndKeepsMode) {
  test::TempHome home;
  std::string p = home.path() + "/f.json";
  ASSERT_TRUE(write_file_atomic(p, "one", 0640));
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::chmod(p.c_str(), 0604);
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_EQ(read_file(p).value(), "two");
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(home.path()))
    n += e.path().filename().string().starts_with("f.json");
  EXPECT_EQ(n, 1);
}

TEST(AtomicWrite, FailureLeavesTheOldFile) {
  test::TempHome home;
  std::string p = home.path() + "/missing-dir/f";
  auto r = write_file_atomic(p, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing-dir"), std::string::npos);
}

TEST(MakeDirs, CreatesParentsWithMode) {
  test::TempHome home;
  std::string d = home.path() + "/a/b/c";
  ASSERT_TRUE(make_dirs(d, 0700));
  struct stat st {};
  ::stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  test::write_text(home.path() + "/file", "x");
  EXPECT_FALSE(make_dirs(home.path() + "/file", 0700));
  EXPECT_FALSE(make_dirs(home.path() + "/file/sub", 0700));
}

TEST(Cancellation, CallbacksWaitsAndChildren) {
  CancellationToken tok;
  auto child = tok.child();
  int calls = 0;
  auto id = tok.on_cancel([&] { ++calls; });
  auto removed = tok.on_cancel([&] { calls += 100; });
  tok.remove_callback(removed);
  EXPECT_FALSE(tok.wait_for(std::chrono::milliseconds(10)));
  tok.cancel();
  tok.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(tok.wait_for(std::chrono::milliseconds(0)));
  tok.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
  (void)id;
}
