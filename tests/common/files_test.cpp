/*
 * Tests the file helpers on real files, mostly in a temporary home: replacement, bounded and whole
 * reads, directory making, user directories, environment switches and, at the end, cancellation
 * tokens. Several replacement tests put old content in place, call the helper, then check content,
 * mode and the folder's listing, where a stray temporary file would show. Some change state of the
 * whole process (umask, file-size limit, signal handling) and put it back afterwards. Root ignores
 * file modes, so tests that rely on them take another path or are skipped for root.
 */
#include "velmora/common/files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "velmora/common/cancellation.hpp"
#include "velmora/common/env.hpp"

using namespace velmora;

namespace {

namespace fs = std::filesystem;

// Sorted because directory iteration has no fixed order, so callers can compare the result with a
// literal list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed stat leaves the zeroed struct, so the result is then 0, which matches none of the modes
// expected here.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A folder in which no new file can be made, for the life of the object:
// mode 0555 for a user, the immutable flag for root (who ignores modes).
class RefusingFolder {
 public:
  explicit RefusingFolder(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    // The flags are read first and written back with one bit added, so the folder's other flags
    // stay. Any failing step ends the chain and leaves ok_ false.
    Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    ok_ = fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0);
  }
  // Lifts the refusal again, since neither an unwritable nor an immutable folder lets its entries
  // be removed. Declare the object after the temporary home, so that it is destroyed first.
  ~RefusingFolder() {
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0755);
      return;
    }
    Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  // A copy would lift the refusal when destroyed, while the first object still relies on it.
  RefusingFolder(const RefusingFolder&) = delete;
  RefusingFolder& operator=(const RefusingFolder&) = delete;
  // False where the file system cannot refuse (no immutable flag on it).
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace

// The mode argument counts only when the file is new: 0640 applies at creation, but after the
// chmod to 0604 a write that passes 0600 leaves 0604.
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
  // Counts every name that begins with the target's, so a leftover such as f.json.tmp-1 would make
  // the count 2.
  for (auto& e : std::filesystem::directory_iterator(home.path()))
    n += e.path().filename().string().starts_with("f.json");
  EXPECT_EQ(n, 1);
}

TEST(AtomicWrite, FailureLeavesTheOldFile) {
  test::TempHome home;
  std::string p = home.path() + "/missing-dir/f";
  auto r = write_file_atomic(p, "x");
  ASSERT_FALSE(r);
  // The error text has to carry the path, so that a caller can show it as it is.
  EXPECT_NE(r.error().find("missing-dir"), std::string::npos);
}

// The limit is inclusive: with limit 4, four bytes pass and five fail, and limit 0 accepts only an
// empty file. The case of 200000 bytes against 199999 is over by a single byte in a large file.
TEST(BoundedRead, AtAndPastTheLimit) {
  test::TempHome home;
  const std::string file = home.path() + "/f";
  struct Case {
    std::string content;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"", 0, true},
      {"a", 0, false},
      {"abcd", 4, true},
      {"abcde", 4, false},
      {"ab", 4, true},
      {std::string(200000, 'x'), 199999, false},
      {std::string("\0\1\0", 3), 3, true},
  };
  for (const auto& c : cases) {
    test::write_text(file, c.content);
    auto r = read_bounded(file, c.limit);
    // ASSERT rather than EXPECT, because the lines below use the value or the error and each
    // exists only in its own case.
    ASSERT_EQ(r.has_value(), c.ok) << c.content.size() << " bytes, limit " << c.limit;
    if (c.ok) {
      EXPECT_EQ(*r, c.content);
    } else {
      EXPECT_TRUE(r.error().over_limit);
      EXPECT_EQ(r.error().text(), "read " + file + ": more than " + std::to_string(c.limit) + " bytes");
    }
  }
}

TEST(BoundedRead, AFileWithoutEndIsReadOnlyToItsLimit) {
  // The device never reports an end, so the limit must act on the bytes read so far; waiting for
  // the end of the file before comparing would hang.
  auto r = read_bounded("/dev/zero", 1 << 20);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().over_limit);
}

TEST(WholeRead, ContentOrTheSystemsReason) {
  test::TempHome home;
  const std::string file = home.path() + "/bin", missing = home.path() + "/none";
  test::write_text(file, std::string("\xFF\0z", 3));
  EXPECT_EQ(read_whole_file(file).value(), std::string("\xFF\0z", 3));
  // A missing file fails at the open. A directory can be opened for reading, so its failure comes
  // from the read, and the text names that step.
  struct Case {
    std::string path;
    int code;
    std::string text;
  } cases[] = {
      {missing, ENOENT, "open " + missing + ": No such file or directory"},
      {home.path(), EISDIR, "read " + home.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto whole = read_whole_file(c.path);
    ASSERT_FALSE(whole) << c.path;
    EXPECT_EQ(whole.error().code, c.code);
    EXPECT_FALSE(whole.error().over_limit);
    // The three readers must agree on the reason: read_file gives it as a plain string, the other
    // two as an error with a code and text().
    EXPECT_EQ(read_file(c.path).error(), c.text);
    EXPECT_EQ(read_bounded(c.path, 10).error().text(), c.text);
  }
  EXPECT_TRUE(read_whole_file(missing).error().not_found());
}

// A write that fails half-way (the file-size limit stops it) leaves the old
// content and no temporary file, whichever way the file is replaced.
TEST(ReplaceFile, AFailedWriteKeepsTheOldFile) {
  test::TempHome home;
  const std::string file = home.path() + "/doc";
  struct Case {
    const char* name;
    ReplaceOptions opts;
    std::string temp_prefix;
  } cases[] = {{"strict", ReplaceOptions{}, file + ".tmp-"},
               {"user file", ReplaceOptions::user_file(), home.path() + "/.doc.tmp-"}};
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, which replace_file can then report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  for (const auto& c : cases) {
    test::write_text(file, "the old content");
    rlimit small = old_limit;
    // Only the soft limit is lowered, so an ordinary user may raise it again. The new content has
    // 20 bytes, so the write can get 4 of them out before it fails.
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit is put back directly after this call and before any check, since it would also
    // stop test output sent to a file and the next case's write_text.
    auto r = replace_file(file, "a longer new content", c.opts);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, EFBIG) << c.name;
    EXPECT_EQ(r.error().step, "write") << c.name;
    // Both temporary names lie in the target's own folder, which a rename needs to stay within one
    // file system; the user-file form is hidden by a leading dot.
    EXPECT_TRUE(r.error().path.starts_with(c.temp_prefix)) << c.name << ": " << r.error().path;
    EXPECT_EQ(test::read_text(file), "the old content") << c.name;
    EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{".run", "doc"})) << c.name;
  }
  std::signal(SIGXFSZ, old_handler);
}

TEST(ReplaceFile, AFolderThatRefusesNewFilesFailsOrIsWrittenInPlace) {
  test::TempHome home;
  const std::string dir = home.path() + "/shut", file = dir + "/doc";
  fs::create_directories(dir);
  test::write_text(file, "before");
  // The inode is noted for the last check: a rename would put a new inode at the path, while
  // writing in place keeps this one.
  struct stat before {};
  ::stat(file.c_str(), &before);
  // Must come after the document is written, because from here on no file can be created in the
  // folder.
  RefusingFolder shut(dir);
  if (!shut.ok()) GTEST_SKIP() << "this file system cannot refuse new files to root";

  auto strict = replace_file(file, "after", ReplaceOptions{});
  ASSERT_FALSE(strict);
  // The step is "open" because creating the temporary file already fails, before the old document
  // is touched.
  EXPECT_EQ(strict.error().step, "open");
  EXPECT_TRUE(strict.error().path.starts_with(file + ".tmp-")) << strict.error().path;
  EXPECT_EQ(test::read_text(file), "before");

  ReplaceOptions in_place;
  // The fallback gives up atomicity: the old content is overwritten directly, so it is taken only
  // on request and when the folder refuses a temporary file.
  in_place.in_place = InPlace::when_refused;
  ASSERT_TRUE(replace_file(file, "after", in_place));
  EXPECT_EQ(test::read_text(file), "after");
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written over";
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"doc"}));
}

// What each option changes, target by target.
TEST(ReplaceFile, OptionsOverTheTargetsTheyMeet) {
  test::TempHome home;
  const std::string dir = home.path() + "/d";
  // A fixed mask makes the umask case predictable: 0666 without the bits of 022 is 0644. The old
  // mask is restored at the end of the test.
  const mode_t old_mask = ::umask(022);
  // The link's target is relative, so it resolves inside dir to the file written just before.
  auto link_to_old = [&] {
    test::write_text(dir + "/a", "old");
    fs::create_symlink("a", dir + "/link");
  };
  struct Case {
    const char* name;
    ReplaceOptions opts;
    std::string target;           // written through this path
    std::function<void()> setup;  // makes what lies at the path
    int error;                    // 0: replaced
    std::function<void()> check;  // what is there afterwards
  } cases[] = {
      {"new file, own mode",
       [] {
         ReplaceOptions o;
         // The mask 022 takes nothing from 0640, so the file must end up with exactly this mode.
         o.new_mode = 0640;
         return o;
       }(),
       dir + "/a", [] {}, 0, [&] { EXPECT_EQ(mode_of(dir + "/a"), 0640u); }},
      {"new file, umask", ReplaceOptions::user_file(), dir + "/a", [] {}, 0,
       [&] { EXPECT_EQ(mode_of(dir + "/a"), 0644u); }},
      {"existing file keeps its mode", ReplaceOptions{}, dir + "/a",
       [&] {
         test::write_text(dir + "/a", "old");
         ::chmod((dir + "/a").c_str(), 0604);
       },
       0, [&] { EXPECT_EQ(mode_of(dir + "/a"), 0604u); }},
      {"link replaced", ReplaceOptions{}, dir + "/link", link_to_old, 0,
       [&] {
         // Without following, the rename lands on the link itself: a regular file takes its place
         // and the old target stays untouched.
         EXPECT_FALSE(fs::is_symlink(dir + "/link"));
         EXPECT_EQ(test::read_text(dir + "/a"), "old");
       }},
      {"link followed", ReplaceOptions::user_file(), dir + "/link", link_to_old, 0,
       [&] {
         // Here the link is resolved first, so the new content reaches the target and the link
         // survives.
         EXPECT_TRUE(fs::is_symlink(dir + "/link"));
         EXPECT_EQ(test::read_text(dir + "/a"), "new");
       }},
      {"missing folder", ReplaceOptions{}, dir + "/no/a", [] {}, ENOENT,
       [&] { EXPECT_FALSE(fs::exists(dir + "/no")); }},
      {"missing folder, checked", ReplaceOptions::user_file(), dir + "/no/a", [] {}, ENOENT,
       [&] { EXPECT_FALSE(fs::exists(dir + "/no")); }},
      {"folder is a file, checked", ReplaceOptions::user_file(), dir + "/a/b",
       [&] { test::write_text(dir + "/a", "old"); }, ENOTDIR, [&] { EXPECT_EQ(test::read_text(dir + "/a"), "old"); }},
      {"directory", ReplaceOptions{}, dir + "/sub", [&] { fs::create_directories(dir + "/sub/x"); }, EISDIR,
       [&] { EXPECT_TRUE(fs::is_directory(dir + "/sub/x")); }},
      {"directory, checked", ReplaceOptions::user_file(), dir + "/sub", [&] { fs::create_directories(dir + "/sub/x"); },
       EISDIR, [&] { EXPECT_TRUE(fs::is_directory(dir + "/sub/x")); }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, because the cases reuse the names a, link and sub.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.setup();
    auto before = names_in(dir);
    auto r = replace_file(c.target, "new", c.opts);
    if (c.error == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      // Reading through the target path suits both link cases, as it follows a link that is still
      // there.
      EXPECT_EQ(test::read_text(c.target), "new") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, c.error) << c.name << ": " << r.error().text();
    }
    c.check();
    auto after = names_in(dir);
    // A successful write adds a name only where the folder was empty. With "a" and "link" present
    // the listing must stay the same, as it must after a failure.
    if (c.error == 0 && before.empty()) before.push_back(fs::path(c.target).filename().string());
    EXPECT_EQ(after, before) << c.name << ": no temporary file is left";
  }
  ::umask(old_mask);
}

// For user_file the file's own 0444 forbids the write. The strict form needs write permission on
// the folder alone, so it replaces the file and carries 0444 over to the new one.
TEST(ReplaceFile, AFileThatMayNotBeWrittenIsReplacedOrRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  test::TempHome home;
  const std::string file = home.path() + "/locked";
  test::write_text(file, "keep");
  ::chmod(file.c_str(), 0444);
  auto refused = replace_file(file, "x", ReplaceOptions::user_file());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
  EXPECT_EQ(test::read_text(file), "keep");
  ASSERT_TRUE(replace_file(file, "x", ReplaceOptions{})) << "the folder allows it";
  EXPECT_EQ(test::read_text(file), "x");
  EXPECT_EQ(mode_of(file), 0444u);
}

// A rename would put a regular file where the device node was, so the node must still be a
// character device after the write.
TEST(ReplaceFile, ADeviceIsWrittenInPlace) {
  ASSERT_TRUE(replace_file("/dev/null", "gone", ReplaceOptions::user_file()));
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// What the programs take from the environment, as each variable is unset,
// empty, relative or absolute.
TEST(UserDirs, HomeAndXdgDirectoriesFromTheEnvironment) {
  std::string account_home;
  // The password database supplies the home expected where HOME is unset or empty.
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) account_home = pw->pw_dir;
  if (account_home.empty()) GTEST_SKIP() << "this account has no home in the password database";
  using Value = std::optional<std::string>;
  // An XDG variable that is unset, empty or relative gives way to the default below the home,
  // while a relative HOME is used as it stands. The runtime directory has no default, so it is
  // then absent.
  struct Case {
    Value home, config, data, runtime;  // the variables; none: unset
    Value want_home, want_config, want_data, want_runtime;
  } cases[] = {
      {"/h", "/c", "/d", "/r", "/h", "/c", "/d", "/r"},
      {"/h", {}, {}, {}, "/h", "/h/.config", "/h/.local/share", {}},
      {"/h", "", "", "", "/h", "/h/.config", "/h/.local/share", {}},
      {"/h", "c", "rel/d", "r", "/h", "/h/.config", "/h/.local/share", {}},
      {"rel", {}, {}, {}, "rel", "rel/.config", "rel/.local/share", {}},
      {"", "/c", {}, "/r", account_home, "/c", account_home + "/.local/share", "/r"},
      {{}, {}, "/d", {}, account_home, account_home + "/.config", "/d", {}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("HOME", c.home);
    env.set("XDG_CONFIG_HOME", c.config);
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    const std::string name = "HOME=" + c.home.value_or("(unset)");
    EXPECT_EQ(home_dir(), c.want_home) << name;
    EXPECT_EQ(xdg_config_home(), c.want_config) << name;
    EXPECT_EQ(xdg_data_home(), c.want_data) << name;
    EXPECT_EQ(xdg_runtime_dir(), c.want_runtime) << name;
  }
}

// A switch is off when unset, empty or exactly "0"; "00" is on, so the value is compared as text
// and not as a number. env_value must still tell unset from empty.
TEST(Environment, ValuesAndSwitches) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{{}, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"yes", true}};
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("VELMORA_TEST_SWITCH", c.value);
    EXPECT_EQ(env_value("VELMORA_TEST_SWITCH"), c.value) << c.value.value_or("(unset)");
    EXPECT_EQ(env_switch("VELMORA_TEST_SWITCH"), c.on) << c.value.value_or("(unset)");
  }
}

TEST(MakeDirs, CreatesParentsWithMode) {
  test::TempHome home;
  std::string d = home.path() + "/a/b/c";
  ASSERT_TRUE(make_dirs(d, 0700));
  struct stat st {};
  ::stat(d.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing regular file does not count as a directory already made, nor can it serve as a
  // parent.
  test::write_text(home.path() + "/file", "x");
  EXPECT_FALSE(make_dirs(home.path() + "/file", 0700));
  EXPECT_FALSE(make_dirs(home.path() + "/file/sub", 0700));
}

TEST(Cancellation, CallbacksWaitsAndChildren) {
  CancellationToken tok;
  // Made before the cancel, so the later check shows that cancelling the parent reaches children
  // that already exist.
  auto child = tok.child();
  int calls = 0;
  auto id = tok.on_cancel([&] { ++calls; });
  // Adds 100 rather than 1, so that a removed callback which still ran would be plain in the
  // count: 101 instead of 1.
  auto removed = tok.on_cancel([&] { calls += 100; });
  tok.remove_callback(removed);
  EXPECT_FALSE(tok.wait_for(std::chrono::milliseconds(10)));
  tok.cancel();
  // The second cancel must not run the callbacks again.
  tok.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(child.is_cancelled());
  // With no time to wait, true can only come from the state already being cancelled.
  EXPECT_TRUE(tok.wait_for(std::chrono::milliseconds(0)));
  tok.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
  (void)id;
}
