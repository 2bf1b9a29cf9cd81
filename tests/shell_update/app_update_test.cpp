// The shell's own update, in a temporary copy of a program directory.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "shell/server/sidecar_update/app_update.hpp"
#include "shell/server/sidecar_update/install.hpp"
#include "shell/version.hpp"
#include "update_fixture.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A program that answers --version with `version` and otherwise writes
// `marker` (and exits with `code`).
std::string program_script(const std::string& version, const std::string& marker, int code = 0) {
  // The marker path sits inside single quotes, so it must not contain one. An ordinary run appends
  // a line and leaves the file behind, while --version exits before that point. The existence of
  // the marker therefore tells a real start apart from a version probe.
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo \"velmora " + version + "\"; exit 0; fi\necho run >> '" +
         marker + "'\nexit " + std::to_string(code) + "\n";
}

// A program directory under the temporary home, with an updater aimed at it. The member order
// matters: dir is built from the base class's home, and program from dir.
struct SelfUpdate : UpdateRig {
  std::string dir = home.path() + "/app";
  std::string program = dir + "/velmora";
  // Kept in memory so the tests can compare the program and its backup byte for byte after an
  // update or a refused one.
  std::string old_program;
  std::shared_ptr<shell::AppUpdater> updater = std::make_shared<shell::AppUpdater>();
  // Atomic because the restart callback comes after restart_delay and may run on another thread
  // while the test polls the counter.
  std::atomic<int> restarts{0};
  SelfUpdate() {
    old_program = program_script("2.3.4", dir + "/old-ran");
    write_text(program, old_program);
    ::chmod(program.c_str(), 0750);
    // The swap, the .bak and the .download file all happen beside this path, which is where the
    // tests look for them.
    updater->program_path = program;
    updater->restart_delay = std::chrono::milliseconds(10);
    updater->version_probe_limit = std::chrono::seconds(5);
    // Replaces the real restart with a count, and checks that the callback gets the installed
    // program first and its backup second. The callback captures this, so the fixture must still
    // exist when the delayed restart fires.
    updater->restart = [this](shell::platform::App&, const std::string& p, const std::string& b) {
      EXPECT_EQ(p, program);
      EXPECT_EQ(b, program + ".bak");
      ++restarts;
    };
    // The update functions take nothing but the app and find the updater through it. The fixture
    // keeps its own pointer to the same object, so a test can still change the tuning or read the
    // status later.
    sh.app.manage(updater);
  }
  // Publishes a package and the feed that offers it.
  void offer(const std::string& version, const std::string& package, std::optional<std::string> signature = {},
             std::optional<std::uint64_t> size = {}) {
    // Signature and size default to the right values for the package. Passing either one makes the
    // feed disagree with the served bytes in that single respect, while the rest stays valid.
    release.put("/pkg/velmora", package);
    json feed = {{"version", version},
                 {"notes", "notes of " + version},
                 {"pub_date", "2025-06-01T08:30:00Z"},
                 {"platforms",
                  {{std::string(shell::kTargetTriple),
                    {{"url", release.url("/pkg/velmora")},
                     {"size", size.value_or(package.size())},
                     {"signature", signature.value_or(signer.sign(package))}}}}}};
    release.put("/latest/latest.json", feed.dump());
  }
  // Starts the backend stand-in; its process id once it has announced itself.
  pid_t start_backend() {
    pin_kb_port(home);
    shell::start_backend(sh.app, install_fake_backend());
    // A version is known once the backend has announced itself. If that never comes the result is
    // -1, which callers catch with ASSERT_GT(pid, 0).
    if (!Shell::eventually([&] { return shell::running_sidecar_version(sh.state(), shell::kBackend).has_value(); }))
      return -1;
    return backend_pid();
  }
  // An empty process slot gives -1, so a stopped backend compares unequal to a pid taken earlier.
  pid_t backend_pid() { return sh.state().backend_process.with([](auto& p) { return p ? p->process.pid() : -1; }); }
  // Names in the order they were sent. Progress events are left out because their number depends
  // on how the transfer is split up, which would make exact comparisons unstable.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (auto& [n, p] : sh.events())
      if (n.starts_with("update-") && n != "update-download-progress") out.push_back(n);
    return out;
  }
};

}  // namespace

// The steps share one updater on purpose: what each check leaves in the status is the starting
// point of the next, so their order cannot be changed freely.
TEST(AppUpdate, CheckKeepsTheStatusAndItsEvents) {
  SelfUpdate s;
  s.release.put("/latest/latest.json", ReleaseFile("gone", 404));
  auto r = shell::check_app_update(s.sh.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text(), "检查更新失败: HTTP 404 Not Found");
  // The update-status event marks the start of the check, and the failure follows as update-error.
  // The text is the fixed prefix plus the HTTP status line.
  EXPECT_EQ(s.event_names(), (std::vector<std::string>{"update-status", "update-error"}));
  EXPECT_EQ(s.updater->status.get().error, "检查更新失败: HTTP 404 Not Found");

  // The offered version equals the running 2.3.4, so the check succeeds without an update. It also
  // has to remove the error left by the 404 above.
  s.offer("2.3.4", "same");
  r = shell::check_app_update(s.sh.app);
  ASSERT_TRUE(r) << r.error().message_text();
  EXPECT_FALSE(r->available);
  EXPECT_FALSE(r->error) << "a check clears the last error";

  // The leading v is ignored when versions are compared, yet it is kept as written in
  // latest_version and in the event.
  s.offer("v2.4.0", "newer");
  r = shell::check_app_update(s.sh.app);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->available);
  EXPECT_FALSE(r->checking);
  EXPECT_EQ(r->current_version, "2.3.4");
  EXPECT_EQ(r->latest_version, "v2.4.0");
  ASSERT_TRUE(r->update_info);
  // The feed's 2025-06-01T08:30:00Z is reformatted: the hour loses its leading zero, and a
  // fraction and a full offset are added.
  EXPECT_EQ(r->update_info->pub_date, "2025-06-01 8:30:00.0 +00:00:00");
  EXPECT_EQ(r->update_info->notes, "notes of v2.4.0");
  EXPECT_EQ(r->update_info->url, s.release.url("/pkg/velmora"));
  auto ev = s.sh.wait_event("update-available");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["latest_version"], "v2.4.0");

  // Nothing newer later: not available, the release found before is kept.
  s.release.put("/latest/latest.json", json{{"version", "2.3.0"}, {"platforms", json::object()}}.dump());
  // 2.3.0 is older than 2.3.4, so the empty platforms object is no error here: with nothing to
  // offer, the missing entry for this target does not matter.
  r = shell::check_app_update(s.sh.app);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->available);
  EXPECT_EQ(r->latest_version, "v2.4.0");
  EXPECT_TRUE(r->update_info);

  // A feed without a date or notes, and a broken feed.
  s.release.put("/latest/latest.json",
                json{{"version", "2.5.0"},
                     {"platforms", {{std::string(shell::kTargetTriple), {{"url", "u"}, {"signature", "s"}}}}}}
                    .dump());
  // This platform entry has no size either. A check accepts it with just a url and a signature,
  // and fills in the unknown-date text and empty notes.
  r = shell::check_app_update(s.sh.app);
  ASSERT_TRUE(r) << r.error().message_text();
  EXPECT_EQ(r->update_info->pub_date, "未知日期");
  EXPECT_EQ(r->update_info->notes, "");
  // The version is a number where a string is expected. Just the prefix is compared, since the
  // rest describes the parse failure.
  s.release.put("/latest/latest.json", "{\"version\":1}");
  r = shell::check_app_update(s.sh.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text().rfind("检查更新失败: ", 0), 0u);
  // The value true comes from the 2.5.0 check just before, not from the 2.4.0 one, because the
  // 2.3.0 feed had set it to false in between.
  EXPECT_TRUE(s.updater->status.get().available) << "a failed check leaves available as it was";
}

TEST(AppUpdate, InstallWithoutAnUpdateAndAReCheckThatFindsNothing) {
  SelfUpdate s;
  // Without an earlier successful check the install is refused at once, before it sends an event.
  auto r = shell::run_app_update(s.sh.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text(), "没有可用的更新");
  EXPECT_TRUE(s.event_names().empty());

  s.offer("2.4.0", "pkg");
  ASSERT_TRUE(shell::check_app_update(s.sh.app));
  // The feed changes between check and install. The install reads the feed again, finds 2.3.4
  // instead of 2.4.0 and gives up, although the stored status still says available.
  s.offer("2.3.4", "pkg");
  r = shell::run_app_update(s.sh.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text(), "没有可用的更新");
  auto st = s.updater->status.get();
  EXPECT_TRUE(st.available);
  EXPECT_FALSE(st.downloading);
  EXPECT_EQ(st.error, "没有可用的更新");
  auto names = s.event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "update-status") << "the install ends with an event carrying downloading false";
  // Takes the last event of any name, so nothing may follow the update-status that tells the page
  // the download is over.
  auto last = s.sh.events().back().second;
  EXPECT_EQ(last["downloading"], false);
}

TEST(AppUpdate, ASignedPackageIsCheckedThenSwappedIn) {
  SelfUpdate s;
  std::string package = program_script("2.4.0", s.dir + "/new-ran");
  s.offer("2.4.0", package);
  // The install needs this check first: a status without an available update is refused.
  ASSERT_TRUE(shell::check_app_update(s.sh.app));
  auto r = shell::run_app_update(s.sh.app);
  ASSERT_TRUE(r) << r.error().message_text();
  EXPECT_EQ(read_text(s.program), package);
  EXPECT_EQ(read_text(s.program + ".bak"), s.old_program);
  // The old program had mode 0750, so 0755 shows that the new file gets its mode from the install
  // and does not inherit it from the file it replaces.
  EXPECT_EQ(fs::status(s.program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(s.program + ".download"));
  EXPECT_FALSE(fs::exists(s.dir + "/new-ran")) << "only --version ran before the restart";
  auto st = s.updater->status.get();
  EXPECT_FALSE(st.downloading);
  EXPECT_EQ(st.download_progress, 100u);
  // The restart is delayed, so the install can return before the callback has run. That is why the
  // counter is polled and not read once.
  ASSERT_TRUE(Shell::eventually([&] { return s.restarts.load() == 1; }));
  // The first two names belong to the check and the other five to the install. The install reads
  // the feed again too, but does not announce update-available a second time.
  std::vector<std::string> want = {"update-status",          "update-available",         "update-status",
                                   "update-download-started", "update-download-started", "update-download-finished",
                                   "update-installed"};
  EXPECT_EQ(s.event_names(), want);
  bool progress = false;
  // The payload of a progress event is a bare integer, not an object. The last such event decides
  // the result.
  for (auto& [n, p] : s.sh.events())
    if (n == "update-download-progress") progress = p.is_number_integer();
  EXPECT_TRUE(progress);
}

TEST(AppUpdate, ABadPackageLeavesTheProgramAndTheServices) {
  SelfUpdate s;
  // The backend runs throughout, so an install that stopped and restarted it before rejecting the
  // package would show up as a changed pid.
  pid_t pid = s.start_backend();
  ASSERT_GT(pid, 0);

  Signer other(s.home.path() + "/other");
  std::string good = program_script("2.4.0", s.dir + "/new-ran");
  struct Case {
    const char* why;
    std::string package;
    std::optional<std::string> signature;
    std::optional<std::uint64_t> size;
    std::string text;  // whole, or a prefix ending in ": "
  };
  // Each case breaks one thing. The wrong size is the true length plus 5 under a valid signature.
  // The last two packages are signed correctly and fail at the version probe: one answers 2.3.9
  // where the feed offers 2.4.0, the other cannot answer at all.
  std::vector<Case> cases = {
      {"another key", good, other.sign(good), {}, "签名验证失败: 更新包可能已被篡改"},
      {"a junk signature", good, base64_encode("junk"), {}, "签名验证失败: 更新包签名无效，请联系开发者"},
      {"a wrong size", good, {}, good.size() + 5, "更新安装失败: 文件校验失败：大小不匹配，下载可能已损坏"},
      {"the wrong version", program_script("2.3.9", s.dir + "/x"), {}, {}, "更新安装失败: "},
      {"a program that cannot run", "not a program", {}, {}, "更新安装失败: "},
  };
  for (auto& c : cases) {
    s.offer("2.4.0", c.package, c.signature, c.size);
    // The check before each install renews the offer and clears the error of the previous case, so
    // the error read below belongs to this one.
    ASSERT_TRUE(shell::check_app_update(s.sh.app));
    auto r = shell::run_app_update(s.sh.app);
    ASSERT_FALSE(r) << c.why;
    std::string got = r.error().message_text();
    // A trailing ": " marks a text whose remainder varies with the cause, so it is matched as a
    // prefix. The other texts must match completely.
    if (c.text.ends_with(": ")) EXPECT_EQ(got.rfind(c.text, 0), 0u) << c.why << ": " << got;
    else EXPECT_EQ(got, c.text) << c.why;
    EXPECT_EQ(read_text(s.program), s.old_program) << c.why;
    EXPECT_FALSE(fs::exists(s.program + ".download")) << c.why;
    // The backup is part of the swap, so its absence shows that the install stopped before
    // touching the program.
    EXPECT_FALSE(fs::exists(s.program + ".bak")) << c.why;
    EXPECT_EQ(s.backend_pid(), pid) << c.why;
    auto st = s.updater->status.get();
    EXPECT_EQ(st.error, got);
    EXPECT_FALSE(st.downloading);
    // The progress goes back to 0 even where the package had arrived completely and failed a later
    // test.
    EXPECT_EQ(st.download_progress, 0u);
    auto names = s.event_names();
    ASSERT_GE(names.size(), 2u);
    // The last two events are compared by position, because the events of the earlier cases are
    // still in the list.
    EXPECT_EQ(names[names.size() - 2], "update-error");
    EXPECT_EQ(names.back(), "update-download-failed");
  }
  EXPECT_EQ(s.restarts.load(), 0);
}

// The check as a normal user meets it: in a child process that, when the
// test runs as root, first drops to an unprivileged user (root may write
// anywhere whatever the permission bits say).
TEST(AppUpdate, TheProgramDirectoryCheckFollowsThePermissions) {
  // The unprivileged child must be able to pass through the home directory. Without the mode set
  // below, even the open directory could be out of its reach and the test would report code 1.
  TempHome home;
  ::chmod(home.path().c_str(), 0755);
  const std::string locked = home.path() + "/locked", open = home.path() + "/open";
  fs::create_directory(locked);
  fs::create_directory(open);
  ::chmod(locked.c_str(), 0555);
  ::chmod(open.c_str(), 0777);
  // Dropping root cannot be undone within a process, so it happens in a child and the answers come
  // back through its exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order is required: once the user id is no longer root, the process may not change its
    // groups any more. The supplementary groups go too, since one of them could still grant
    // access.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(8);
    // One bit for each wrong answer, so a single status names them all: accepting both the
    // read-only and the missing directory gives 2 | 4 = 6. The child leaves through _exit, so it
    // does not run the parent's exit handlers or flush its copied buffers.
    int code = (shell::program_dir_writable(open) ? 0 : 1) | (shell::program_dir_writable(locked) ? 2 : 0) |
               (shell::program_dir_writable(home.path() + "/missing") ? 4 : 0);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an open directory refused, 2: a read-only one taken, 4: a missing one "
                                       "taken, 8: could not drop root";
}

// A package install run by a normal user: the check still offers the new
// version, the install refuses before it downloads or stops anything.
TEST(AppUpdate, AnUnwritableProgramDirectoryIsLeftToThePackageManager) {
  SelfUpdate s;
  pid_t pid = s.start_backend();
  ASSERT_GT(pid, 0);
  // Root writes anywhere: the check that a normal user would fail (tested
  // above) is stood in for, and asked about the program's own directory.
  std::vector<std::string> asked;
  // Refuses, and notes which directory it was asked about. The single entry expected below shows
  // that the install asks once and the plain check does not ask.
  s.updater->dir_writable = [&](const std::string& dir) {
    asked.push_back(dir);
    return false;
  };
  s.offer("2.4.0", program_script("2.4.0", s.dir + "/new-ran"));
  auto checked = shell::check_app_update(s.sh.app);
  ASSERT_TRUE(checked) << checked.error().message_text();
  EXPECT_TRUE(checked->available);
  EXPECT_EQ(checked->latest_version, "2.4.0");

  auto r = shell::run_app_update(s.sh.app);
  ASSERT_FALSE(r);
  const std::string text = r.error().message_text();
  EXPECT_EQ(text, "更新安装失败: 程序目录 " + s.dir + " 不可写入，此安装由软件包管理器管理，请通过软件包管理器（如 apt）更新");
  EXPECT_EQ(asked, std::vector<std::string>{s.dir});
  // Counts requests for the package alone. The feed has been fetched by then, so the number of
  // hits on the whole server would not be zero.
  EXPECT_EQ(s.release.hits("/pkg/velmora"), 0) << "nothing downloaded";
  EXPECT_EQ(read_text(s.program), s.old_program);
  // Lists the whole directory instead of testing for known names, so a leftover of any name fails
  // the comparison: no download, no backup, no trace of a run.
  EXPECT_EQ(std::vector<fs::path>{s.program}, [&] {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(s.dir)) files.push_back(e.path());
    return files;
  }());
  EXPECT_EQ(s.backend_pid(), pid);
  auto st = s.updater->status.get();
  EXPECT_EQ(st.error, text);
  // The update stays on offer after the refusal, so the page can go on showing the version that
  // the package manager should bring.
  EXPECT_TRUE(st.available);
  EXPECT_FALSE(st.downloading);
  EXPECT_EQ(s.event_names().back(), "update-error");
  EXPECT_EQ(s.restarts.load(), 0);
}

TEST(AppUpdate, TheRestartHelperPutsTheOldProgramBackWhenTheNewOneFails) {
  TempHome home;
  std::string dir = home.path() + "/app";
  std::string program = dir + "/velmora";
  // new_exit is what the new program returns when started normally, and old_runs says whether the
  // backup must then be started. Exit code 0 keeps the new one, 1 brings the old one back.
  struct Case {
    int new_exit;
    bool old_runs;
  };
  for (auto c : std::vector<Case>{{0, false}, {1, true}}) {
    // Removes the markers of the previous round as well. A new-ran left from the first case would
    // otherwise satisfy the check in the second.
    fs::remove_all(dir);
    write_text(program, program_script("2.4.0", dir + "/new-ran", c.new_exit));
    write_text(program + ".bak", program_script("2.3.4", dir + "/old-ran"));
    ::chmod(program.c_str(), 0755);
    ::chmod((program + ".bak").c_str(), 0755);
    // The helper returns 0 in both cases, so its result does not tell whether it rolled back. The
    // markers and the program's content do.
    EXPECT_EQ(shell::finish_update(program, program + ".bak", 0, std::chrono::seconds(5)), 0);
    EXPECT_TRUE(fs::exists(dir + "/new-ran"));
    ASSERT_TRUE(Shell::eventually([&] { return fs::exists(dir + "/old-ran") == c.old_runs; }));
    if (c.old_runs) {
      // The old build is back under the program's name and the .bak is gone, so the backup was
      // moved and not copied.
      EXPECT_NE(read_text(program).find("2.3.4"), std::string::npos) << "the backup is the program again";
      EXPECT_FALSE(fs::exists(program + ".bak"));
    } else {
      EXPECT_NE(read_text(program).find("2.4.0"), std::string::npos);
    }
  }
}

// A check during an install keeps the install's fields, and the install's end
// keeps the check's; a second install is refused while one runs.
TEST(AppUpdate, OverlappingRunsKeepEachOthersFields) {
  SelfUpdate s;
  std::string package = program_script("2.4.0", s.dir + "/new-ran");
  s.offer("2.4.0", package);
  ASSERT_TRUE(shell::check_app_update(s.sh.app));
  // The transfer stops part-way and stays open, which holds the install in its download while the
  // other calls are made.
  ReleaseFile stall(package, 200, true, 8);
  stall.stall_at = 16;
  s.release.put("/pkg/velmora", stall);
  // Longer than the overlap needs, so the read limit does not end the stalled download before
  // release_stall does.
  s.updater->download.read_limit = std::chrono::seconds(30);
  shell::AppResult<void> install = {};
  // The result is written by this thread and read after the join, so it needs no lock.
  std::thread t([&] { install = shell::run_app_update(s.sh.app); });
  ASSERT_TRUE(Shell::eventually([&] { return s.release.stalled(); }));
  // This call returns while the first install still hangs, so the refusal does not wait for the
  // running install to finish.
  EXPECT_EQ(shell::run_app_update(s.sh.app).error().message_text(), "更新正在安装中，请勿重复触发");
  auto during = shell::check_app_update(s.sh.app);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->downloading) << "the check keeps the install's field";
  EXPECT_FALSE(during->checking);
  s.release.release_stall();  // the transfer is cut
  t.join();
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message_text(), "网络错误: 下载失败，请检查网络连接");
  auto after = s.updater->status.get();
  // The check that ran in between had stored a status with downloading true. The failed install
  // must still clear its own fields and leave available as the check set it.
  EXPECT_FALSE(after.downloading);
  EXPECT_EQ(after.download_progress, 0u) << "no progress stored after the final store";
  EXPECT_TRUE(after.available);
  EXPECT_EQ(read_text(s.program), s.old_program);
}

// The daily check waits a whole period before its first run; both checks end
// when the shell's exit cancels the updater.
TEST(AppUpdate, BackgroundChecksTimingAndExit) {
  SelfUpdate s;
  s.offer("2.3.4", "same");
  // The sleep of 200 ms ends halfway through the first period of 400 ms, so a check made at
  // start-up would already have shown its events.
  std::thread daily([&] { shell::daily_update_check(s.sh.app, std::chrono::milliseconds(400)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(s.event_names().empty()) << "nothing at start-up";
  EXPECT_TRUE(s.sh.wait_event("update-status", nullptr, std::chrono::seconds(10))) << "a check after one period";
  EXPECT_TRUE(s.sh.wait_event("update-status", nullptr, std::chrono::seconds(10))) << "and its end: nothing newer";
  // With a delay of one hour, this thread can end within the test only if the cancel interrupts
  // its wait.
  std::thread startup([&] { shell::startup_update_check(s.sh.app, std::chrono::hours(1)); });
  auto t0 = std::chrono::steady_clock::now();
  s.updater->stop.cancel();
  daily.join();
  startup.join();
  // The bound covers both joins. It is generous for a wake-up and far below the hour that the
  // start-up check would otherwise sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // A lower bound, since on a slow machine further periods may pass before the cancel.
  EXPECT_GE(s.release.hits("/latest/latest.json"), 1);
}
