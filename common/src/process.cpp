/*
 * Starts child processes, waits for them and signals them, and kills leftover copies of given
 * programs found through /proc. Process::spawn prepares a plan, forks on the Spawner thread and
 * then reads a pipe that tells whether the exec worked, so a failed exec is an error of spawn
 * itself. A Process then holds the pid, a pidfd where the kernel has them, and the read ends of
 * the pipes. Once the child is reaped its status is stored, and later waits and single-process
 * signals go by that instead of the pid.
 */
#include "velmora/common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velmora/common/files.hpp"

extern char** environ;

namespace velmora {

SysError SysError::from_errno(int err, const std::string& context) {
  char buf[256];
  // This strerror_r returns the text, which need not be in `buf`, so the returned pointer is the
  // one to use.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string msg = fmt::format("{} (os error {})", text, err);
  // For example, context "pipe" and error 24 give "pipe: Too many open files (os error 24)".
  if (!context.empty()) msg = context + ": " + msg;
  return SysError{err, std::move(msg)};
}

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exit code: {}", code);
  // Gives the name without its prefix, "KILL" for 9, hence "signal: 9 (SIGKILL)"; null for a
  // number it does not know.
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
}

namespace {

// The kernel sends the parent-death signal when the *thread* that forked the
// child ends, not the process. Every fork therefore happens on one thread that
// lives as long as the process, so a child outlives neither.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread never ends
    return *s;
  }
  // Blocks until `job` has run on the spawner thread, so the job may refer to the caller's locals.
  // A job must not call run itself: the one thread would wait for its own queue.
  void run(std::function<void()> job) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&] {
        job();
        // The notify happens under the lock because done_cv lives on the caller's stack; otherwise
        // the caller could see `done`, return and destroy it in the middle of the call.
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without mu_ held, so other threads can queue jobs meanwhile.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct ChildPlan {
  std::string program;
  std::vector<std::string> argv_s;
  std::vector<std::string> env_s;
  // These point into the strings of argv_s and env_s, so those must not change once the pointers
  // are taken, and a copied plan would still point into the first one.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// The environment is this process's own, less the names that env_add sets, followed by the env_add
// entries. Pointers are collected only when the string vectors are complete, as growing them would
// move the strings.
ChildPlan make_plan(const SpawnOptions& opts) {
  ChildPlan p;
  p.program = opts.program;
  p.argv_s.push_back(opts.program);
  p.argv_s.insert(p.argv_s.end(), opts.args.begin(), opts.args.end());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : opts.env_add) replaced = replaced || k == name;
    if (!replaced) p.env_s.emplace_back(entry);
  }
  for (const auto& [k, v] : opts.env_add) p.env_s.push_back(k + "=" + v);
  for (auto& a : p.argv_s) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_s) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Only standard input, output and error reach the program: every other
// descriptor this process holds, close-on-exec or not, is closed here, but
// `keep` (the exec report, which closes at the exec itself).
void close_other_fds(int keep, int open_max) {
  // Closes first to last inclusive. The empty span matters when `keep` is 3: the part below it is
  // then 3 to 2. With `keep` 7 the two calls cover 3 to 6 and 8 upwards.
  auto close_span = [open_max](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // Kernels before close_range: one by one up to the descriptor limit.
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(open_max); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    close_span(3, ~0U);
    return;
  }
  close_span(3, static_cast<unsigned>(keep) - 1);
  close_span(static_cast<unsigned>(keep) + 1, ~0U);
}

// Runs in the forked child and ends in exec or _exit. The dup2 calls come before the other
// descriptors are closed, since they need the pipe ends; the copies at 0, 1 and 2 do not carry
// close-on-exec and so stay open in the program.
[[noreturn]] void child_after_fork(const ChildPlan& plan, int in_r, int out_w, int err_w, int report_w,
                                   bool die_with_parent, bool own_group, pid_t parent, int open_max) {
  if (own_group) ::setpgid(0, 0);
  if (die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before prctl took effect
  }
  // Dispositions set to "ignore" survive exec; give the program the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    // The kernel refuses to change these two.
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  // The signal mask also passes through fork and exec, so signals blocked in the spawner thread
  // would stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (in_r >= 0 && ::dup2(in_r, 0) < 0) goto fail;
  if (out_w >= 0 && ::dup2(out_w, 1) < 0) goto fail;
  if (err_w >= 0 && ::dup2(err_w, 2) < 0) goto fail;
  close_other_fds(report_w, open_max);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
// Sends errno to the parent, which is reading the other end of the report pipe. _exit skips exit
// handlers and the flushing of stdio buffers copied from the parent.
fail:
  int err = errno;
  ssize_t ignored = ::write(report_w, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

// Returns once the child has passed its exec, or with the error of the step that failed.
// opts.program goes to execve as it stands, with no search of PATH.
expected<Process, SysError> Process::spawn(const SpawnOptions& opts) {
  ChildPlan plan = make_plan(opts);
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  // Marks each closed end with -1, so an end already closed is not closed again.
  auto close_all = [&] {
    for (int* p : {out, err, report})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]), p[i] = -1;
  };
  if ((opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) || (opts.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    // Taken before close_all, whose close calls may change errno.
    auto e = SysError::from_errno(errno, "pipe");
    close_all();
    return unexpected(e);
  }
  Fd null_in;
  if (opts.stdin_null) {
    null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) {
      auto e = SysError::from_errno(errno, "open /dev/null");
      close_all();
      return unexpected(e);
    }
  }
  pid_t pid = -1;
  int fork_errno = 0;
  const pid_t parent = ::getpid();
  // Asked here because sysconf is not among the calls allowed between fork and exec.
  const int open_max = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20));
  Spawner::instance().run([&] {
    pid = ::fork();
    if (pid == 0)
      child_after_fork(plan, null_in.get(), out[1], err[1], report[0] >= 0 ? report[1] : -1, opts.die_with_parent,
                       opts.own_process_group, parent, open_max);
    // Set on both sides, so the group exists before anyone signals it.
    if (pid > 0 && opts.own_process_group) ::setpgid(pid, pid);
    // errno belongs to the thread, so it must be read on the spawner thread and carried over.
    if (pid < 0) fork_errno = errno;
  });
  if (pid < 0) {
    close_all();
    return unexpected(SysError::from_errno(fork_errno, "fork"));
  }
  // The parent's write ends must go before the read below: while one is open, the report pipe
  // never reaches its end. The same holds for readers of the output pipes.
  for (int* p : {out, err, report})
    if (p[1] >= 0) ::close(p[1]), p[1] = -1;
  // The report pipe closes at a successful exec, or brings the exec's errno.
  int exec_errno = 0;
  ssize_t n;
  // 0 bytes mean that the exec closed the pipe, thus success; more mean that the child wrote its
  // errno.
  do n = ::read(report[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    int st;
    // The child exits right after its report; collecting it here leaves no zombie.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return unexpected(SysError::from_errno(exec_errno));
  }
  ::close(report[0]);
  report[0] = -1;

  Process p;
  p.pid_ = pid;
  // The child is not reaped yet, so its pid cannot have passed to another process. If this fails,
  // wait_for falls back to waitpid.
  p.pidfd_ = Fd(pidfd_open(pid));
  p.own_group_ = opts.own_process_group;
  if (opts.pipe_stdout) p.out_ = Fd(out[0]);
  if (opts.pipe_stderr) p.err_ = Fd(err[0]);
  return p;
}

// Neither signals the child nor waits for it; a caller that wants it ended must do both first.
Process::~Process() = default;

// The source keeps pid -1, so its signal calls fail with ESRCH. A moved-from optional still counts
// as holding a value, hence the resets.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::move(o.status_)),
      own_group_(o.own_group_) {
  o.out_.reset();
  o.err_.reset();
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = std::move(o.status_);
    own_group_ = o.own_group_;
    o.out_.reset();
    o.err_.reset();
  }
  return *this;
}

// Hands over the read end; a second call gives nothing.
std::optional<Fd> Process::take_stdout() { return std::exchange(out_, std::nullopt); }
std::optional<Fd> Process::take_stderr() { return std::exchange(err_, std::nullopt); }

namespace {
// The pid check also keeps -1 from kill, where it would mean every process we may signal.
expected<void, SysError> send(pid_t pid, const std::optional<ExitStatus>& reaped, int sig) {
  if (pid <= 0) return unexpected(SysError::from_errno(ESRCH, "no process"));
  if (reaped) return {};  // already ended: nothing to signal, and the pid may be reused
  if (::kill(pid, sig) != 0) return unexpected(SysError::from_errno(errno, "kill"));
  return {};
}
}  // namespace

expected<void, SysError> Process::terminate() { return send(pid_, status_, SIGTERM); }
expected<void, SysError> Process::kill() { return send(pid_, status_, SIGKILL); }

// A negative pid addresses the whole group. It is used only if the child was given its own group,
// and a pid of -1 is stopped here, as it would turn into process 1.
void Process::kill_group() {
  // The group's id stays taken while any member lives, so it names no other.
  if (own_group_ && pid_ > 0) ::kill(-pid_, SIGKILL);
}

// Blocks until the child ends. waitpid gives a status only once, so callers look at status_ first,
// and the result is kept there.
expected<ExitStatus, SysError> Process::reap() {
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return unexpected(SysError::from_errno(errno, "waitpid"));
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  status_ = s;
  pidfd_.reset();
  return s;
}

// An empty result means still running, not an error. A timeout of zero or less makes one check
// without waiting.
expected<std::optional<ExitStatus>, SysError> Process::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return unexpected(SysError::from_errno(ECHILD, "no process"));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew in each round from the fixed deadline, so interruptions do not lengthen the
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return unexpected(SysError::from_errno(errno, "poll"));
      if (rc == 0) return std::optional<ExitStatus>{};
      // The pidfd turned readable because the child ended, so this waitpid does not block.
      auto s = reap();
      if (!s) return unexpected(s.error());
      return std::optional<ExitStatus>{*s};
    }
    // Without pidfd (old kernels): poll the status.
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno != EINTR) return unexpected(SysError::from_errno(errno, "waitpid"));
    if (r == pid_) {
      ExitStatus s;
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      status_ = s;
      return std::optional<ExitStatus>{s};
    }
    // Tested after waitpid, so an end at the last moment is still seen. With 50 ms left the sleeps
    // are about 20, 20 and 10.
    if (ms == 0) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }
}

expected<ExitStatus, SysError> Process::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return unexpected(SysError::from_errno(ECHILD, "no process"));
  return reap();
}

// The child shares this process's output and error streams. A non-zero exit code is a result, not
// an error.
expected<ExitStatus, SysError> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  auto p = Process::spawn(o);
  if (!p) return unexpected(p.error());
  return p->wait();
}

namespace {

std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return std::string(buf);
  return std::nullopt;
}

std::optional<std::string> env_of(pid_t pid, std::string_view name) {
  auto text = read_file(fmt::format("/proc/{}/environ", pid));
  if (!text) return std::nullopt;
  std::string_view all(*text);
  while (!all.empty()) {
    auto end = all.find('\0');
    std::string_view entry = all.substr(0, end);
    // The '=' must follow the name directly: HOME does not match "HOMEDIR=/x". An entry "HOME="
    // gives an empty string, unlike a missing one.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return std::nullopt;
}

int pidfd_send(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The executable of `pid`, without the mark of a replaced file.
std::optional<std::string> exe_of(pid_t pid) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length comes from its result.
  std::string exe(buf, static_cast<size_t>(n));
  static constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app (deleted)" becomes "/opt/app", so a copy started before its file was replaced still
  // matches the path.
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Parses after the last ')': "12 (a) b) S 7 ..." gives 7.
std::optional<pid_t> parent_of(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

}  // namespace

// Kills processes of this user that run one of the files with the same HOME, and returns the pids
// signalled. Files that do not resolve are dropped; with none left, or an empty `home`, nothing is
// killed.
std::vector<pid_t> kill_stale_copies(const std::vector<std::string>& program_files, const std::string& home) {
  std::vector<pid_t> killed;
  std::vector<std::string> targets;
  for (const auto& f : program_files) {
    if (auto r = resolved(f)) targets.push_back(*r);
  }
  if (targets.empty() || home.empty()) return killed;
  DIR* d = ::opendir("/proc");
  if (!d) return killed;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  // Compared below with the executable of a candidate's parent: equal means another running copy
  // of this program owns it. Children of this process and of process 1 are not spared by that
  // test.
  const auto self_exe = exe_of(self);
  std::vector<Fd> ends;
  while (dirent* e = ::readdir(d)) {
    char* endp = nullptr;
    long v = std::strtol(e->d_name, &endp, 10);
    // Keeps only all-digit names: "1234" passes, while "self" stops the parse at its first letter.
    if (!endp || *endp != '\0' || v <= 0) continue;
    pid_t pid = static_cast<pid_t>(v);
    if (pid == self) continue;
    // Held from here on: if the process ends meanwhile, the checks below
    // fail or the signal goes nowhere; it never reaches a newcomer.
    Fd pfd(pidfd_open(pid));
    // Without a pidfd the process is skipped, never signalled by its bare pid.
    if (!pfd) continue;
    struct stat st {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto exe = exe_of(pid);
    if (!exe) continue;
    bool match = false;
    for (const auto& t : targets) match = match || t == *exe;
    // An environment that cannot be read compares unequal to `home`, so that process is left
    // alone.
    if (!match || env_of(pid, "HOME") != home) continue;
    // A service of another running shell of ours is that shell's to stop.
    if (auto ppid = parent_of(pid); ppid && *ppid != self && *ppid > 1 && self_exe && exe_of(*ppid) == self_exe)
      continue;
    if (pidfd_send(pfd.get(), SIGKILL) == 0) {
      killed.push_back(pid);
      ends.push_back(std::move(pfd));
    }
  }
  ::closedir(d);
  // Like the forced kill of the other platform, return once they have ended.
  for (auto& f : ends) {
    // A pidfd turns readable when its process ends. Each wait lasts up to two seconds, and one
    // that runs out is not reported.
    pollfd p{f.get(), POLLIN, 0};
    while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
    }
  }
  return killed;
}

}  // namespace velmora
