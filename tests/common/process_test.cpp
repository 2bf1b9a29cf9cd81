/*
 * Starts real child processes and checks how they are spawned, piped, waited for, signalled and
 * cleaned up. Most tests build SpawnOptions, spawn, take the pipes, read them to their end and
 * then wait for the status. Helpers read process state from /proc, which also covers processes
 * that are not children of this test and so cannot be waited for. Where a parent's death or its
 * program matters, the separate process_holder program plays that parent.
 */
#include <fcntl.h>
#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/process.hpp"

using namespace std::chrono_literals;
using velmora::LineReader;
using velmora::Process;
using velmora::SpawnOptions;

namespace {

// The arguments leave out the program's own name: the shell gets -c and the script.
SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Reads until the writers close the pipe. A read error ends the loop just like the end of output,
// and each line gets a newline back even if the last one had none.
std::string read_all(velmora::Fd fd) {
  LineReader r(std::move(fd));
  std::string out;
  while (auto line = r.next()) {
    if (!*line) break;
    out += **line + "\n";
  }
  return out;
}

// A process that is neither running nor a zombie waiting for its parent.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself contain spaces or a ')', so the last ')'
  // is the one that counts. In "42 (a) b) Z 1" it is at index 8, and the state letter is at 10.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 20 ms and looks once more after the deadline, so an end during the last sleep still
// counts.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return gone(pid);
}

}  // namespace

TEST(Process, PipesOutputAndErrorAndAddsEnvironment) {
  auto o = sh("echo out:$VELMORA_TEST_ADDED; echo err >&2; exit 3");
  o.env_add = {{"VELMORA_TEST_ADDED", "a b"}};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().message;
  auto out = p->take_stdout();
  auto err = p->take_stderr();
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(p->take_stdout()) << "a pipe is handed out once";
  // Reading one pipe to its end before touching the other works because the script writes only a
  // few bytes to stderr. A child that filled that pipe would block, and stdout would never close.
  EXPECT_EQ(read_all(std::move(*out)), "out:a b\n");
  EXPECT_EQ(read_all(std::move(*err)), "err\n");
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->describe(), "exit code: 3");
}

TEST(Process, EnvironmentAdditionReplacesAnInheritedValue) {
  ::setenv("VELMORA_TEST_REPLACED", "old", 1);
  // The child lists its own environment, so an addition placed beside the inherited entry instead
  // of replacing it would show up as a second line.
  auto o = sh("env | grep ^VELMORA_TEST_REPLACED=");
  o.env_add = {{"VELMORA_TEST_REPLACED", "new"}};
  auto p = Process::spawn(o);
  ::unsetenv("VELMORA_TEST_REPLACED");
  ASSERT_TRUE(p);
  EXPECT_EQ(read_all(std::move(*p->take_stdout())), "VELMORA_TEST_REPLACED=new\n");
  p->wait();
}

TEST(Process, NoShellIsInvolved) {
  SpawnOptions o;
  o.program = "/bin/echo";
  // A shell would expand $HOME and *, and would end the command at the semicolon. Here echo must
  // print all three unchanged.
  o.args = {"$HOME", "a;b", "*"};
  auto p = Process::spawn(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_all(std::move(*p->take_stdout())), "$HOME a;b *\n");
  p->wait();
}

TEST(Process, StartFailuresCarryTheSystemError) {
  velmora::test::TempHome home;
  std::string not_exec = home.path() + "/plain";
  velmora::test::write_text(not_exec, "data");
  // The cases are a missing file, a file without execute permission, and a bare name. The last
  // shows that PATH is not searched, since echo would be found there.
  struct Case {
    std::string program;
    int err;
  } cases[] = {{home.path() + "/missing", ENOENT}, {not_exec, EACCES}, {"echo", ENOENT}};
  for (const auto& c : cases) {
    SpawnOptions o;
    o.program = c.program;
    auto p = Process::spawn(o);
    ASSERT_FALSE(p) << c.program;
    EXPECT_EQ(p.error().code, c.err) << c.program << ": " << p.error().message;
  }
}

TEST(Process, WaitWithTimeLimitThenTerminate) {
  // With exec, sleep takes over the shell's pid, so the signal below reaches sleep itself.
  auto p = Process::spawn(sh("exec sleep 30"));
  ASSERT_TRUE(p);
  // The result has two levels: the outer one tells whether waiting worked, and the inner one is
  // empty while the child still runs.
  auto r = p->wait_for(100ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "still running";
  ASSERT_TRUE(p->terminate());
  r = p->wait_for(5s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->signal, SIGTERM);
  EXPECT_EQ((*r)->describe(), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(p->terminate()) << "signalling an ended process is a no-op";
  EXPECT_TRUE(gone(p->pid()));
}

TEST(Process, KillEndsAProcessThatIgnoresTerm) {
  auto p = Process::spawn(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(p);
  LineReader out(std::move(*p->take_stdout()));
  // Reading "ready" proves that the trap is set. A signal sent earlier could still end the shell.
  ASSERT_EQ(out.next().value().value_or(""), "ready");
  ASSERT_TRUE(p->terminate());
  auto r = p->wait_for(300ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(p->kill());
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(Process, IgnoredSignalsOfTheParentAreNotInherited) {
  // An ignored signal stays ignored across exec, so the child must get the default action back or
  // terminate() would have no effect. The test's own handler is restored right after the spawn.
  auto old = ::signal(SIGTERM, SIG_IGN);
  auto p = Process::spawn(sh("exec sleep 30"));
  ::signal(SIGTERM, old);
  ASSERT_TRUE(p);
  p->terminate();
  auto r = p->wait_for(5s);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->signal, SIGTERM);
}

TEST(Process, ChildDiesWhenItsParentIsKilled) {
  velmora::test::Child holder(velmora::test::bin_path("process_holder"), {"/bin/sleep", "60"});
  auto line = holder.read_line();
  ASSERT_TRUE(line);
  // The holder prints the pid of the process it started as its first line.
  pid_t grandchild = std::stoi(*line);
  // The holder spawned it from a thread that has ended: it still runs.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(gone(grandchild));
  holder.signal(SIGKILL);
  holder.wait();
  // The grandchild is not a child of this test, so its end is seen through /proc and not by
  // waiting.
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(Process, RunAndWaitReturnsTheStatus) {
  auto st = velmora::run_and_wait("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);
  // A program that cannot be started yields an error, not a status with some exit code.
  EXPECT_FALSE(velmora::run_and_wait("/nonexistent/program", {}));
}

// A copy whose parent is another live process of the same program (another
// shell) is that one's; a copy of an ended or foreign parent is stale.
TEST(Process, StaleCopyKillSparesTheServicesOfAnotherLiveShell) {
  velmora::test::TempHome home;
  std::string copy = home.path() + "/stale_sleep";
  std::filesystem::copy_file("/bin/sleep", copy);
  ::chmod(copy.c_str(), 0755);
  velmora::test::Child other_shell(velmora::test::bin_path("process_holder"), {copy, "60"});
  auto held_line = other_shell.read_line();
  ASSERT_TRUE(held_line);
  pid_t held = std::stoi(*held_line);
  SpawnOptions mine;
  mine.program = copy;
  mine.args = {"60"};
  mine.pipe_stdout = mine.pipe_stderr = false;
  auto stale = Process::spawn(mine);  // its parent, this test, is not that program
  ASSERT_TRUE(stale);
  std::this_thread::sleep_for(100ms);  // let the children reach exec

  // The kill runs inside another process_holder because the rule compares programs: to this
  // killer, other_shell is a live process of its own program. It prints the pid of each process it
  // killed, one per line.
  velmora::test::Child killer(velmora::test::bin_path("process_holder"), {"--kill-stale", copy, home.path()});
  std::string out = killer.read_rest();
  EXPECT_EQ(killer.wait(), 0);
  EXPECT_EQ(out, std::to_string(stale->pid()) + "\n");
  auto s = stale->wait_for(5000ms);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->signal, SIGKILL);
  EXPECT_EQ(::kill(held, 0), 0) << "the other shell's service was killed";
  // Killing the holder also ends the sleep it started, as ChildDiesWhenItsParentIsKilled checks.
  other_shell.signal(SIGKILL);
  other_shell.wait();
}

TEST(Process, StaleCopyKillIsLimitedToTheProgramFileAndHome) {
  velmora::test::TempHome home;
  std::string copy = home.path() + "/stale_sleep";
  {
    std::ifstream in("/bin/sleep", std::ios::binary);
    // The inner block closes this stream before the copy is run: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(copy.c_str(), 0755);
  SpawnOptions same;
  same.program = copy;
  same.args = {"30"};
  same.pipe_stdout = same.pipe_stderr = false;
  SpawnOptions other_home = same;
  other_home.env_add = {{"HOME", home.path() + "/elsewhere"}};
  SpawnOptions other_program;
  other_program.program = "/bin/sleep";
  other_program.args = {"30"};
  other_program.pipe_stdout = other_program.pipe_stderr = false;

  // Only the first matches in both respects. The second differs in HOME alone and the third in its
  // program file alone, so each restriction is tested by itself.
  auto a = Process::spawn(same);
  auto b = Process::spawn(other_home);
  auto c = Process::spawn(other_program);
  ASSERT_TRUE(a && b && c);
  std::this_thread::sleep_for(100ms);  // let the children reach exec
  auto killed = velmora::kill_stale_copies({copy}, home.path());
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0], a->pid());
  auto sa = a->wait();
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->signal, SIGKILL);
  for (Process* p : {&*b, &*c}) {
    // A limit of 0 ms only asks for the state; an empty inner result means still running.
    auto r = p->wait_for(0ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a process outside the restriction was ended";
    p->kill();
    p->wait();
  }
  EXPECT_TRUE(velmora::kill_stale_copies({home.path() + "/absent"}, home.path()).empty());
}

// A child gets standard input, output and error alone: descriptors this
// process left open without close-on-exec stay here.
TEST(Process, TheChildHoldsOnlyItsStandardDescriptors) {
  velmora::test::TempHome home;
  int leaked_file = ::open((home.path() + "/marker").c_str(), O_WRONLY | O_CREAT, 0600);
  int leaked_pipe[2];
  ASSERT_GE(leaked_file, 0);
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  for (bool null_in : {false, true}) {
    // Once it has written, the shell has loaded all it needs and waits.
    SpawnOptions o = sh("echo ready; /bin/sleep 30");
    o.stdin_null = null_in;
    o.own_process_group = true;
    auto p = Process::spawn(o);
    ASSERT_TRUE(p) << p.error().message;
    LineReader out(std::move(*p->take_stdout()));
    auto line = out.next();
    ASSERT_TRUE(line && *line && **line == "ready");
    std::vector<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd"))
      fds.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << "stdin_null " << null_in;
    // The group signal relies on own_process_group above and also reaches the sleep that the shell
    // started.
    p->kill_group();
    ASSERT_TRUE(p->wait());
  }
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}
