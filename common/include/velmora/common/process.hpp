#pragma once
// Child processes without a shell: piped standard output and error, an
// environment addition, termination, a wait with a time limit (pidfd), and
// children that die with this process, even when it is killed by SIGKILL.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/common/expected.hpp"
#include "velmora/common/files.hpp"

namespace velmora {

// An operating-system error: errno and its description.
struct SysError {
  int code = 0;
  std::string message;
  static SysError from_errno(int err, const std::string& context = {});
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // exit code when `signal` is 0
  int signal = 0;  // terminating signal, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit code: 1" or "signal: 15 (Terminated)".
  std::string describe() const;
};

struct SpawnOptions {
  std::string program;            // path of the program file; never looked up on PATH
  std::vector<std::string> args;  // arguments after argv[0]
  // Variables added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> env_add;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // Standard input is /dev/null instead of this process's.
  bool stdin_null = false;
  // The child gets SIGKILL when this process ends, however it ends.
  bool die_with_parent = true;
  // The child leads a process group of its own, so that what it starts can
  // be ended with it (kill_group).
  bool own_process_group = false;
};

class Process {
 public:
  // Starts the program. The error is that of the exec when the program cannot
  // be run (ENOENT, EACCES, ENOEXEC, ...).
  static expected<Process, SysError> spawn(const SpawnOptions& opts);

  Process() = default;
  // Releasing a handle does not end the process.
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Becomes readable (poll) when the process ends; -1 once reaped or
  // without pidfd support.
  int exit_fd() const { return pidfd_.get(); }
  // The read ends of the pipes, once each.
  std::optional<Fd> take_stdout();
  std::optional<Fd> take_stderr();

  // SIGTERM / SIGKILL; fails only when the signal cannot be sent.
  expected<void, SysError> terminate();
  expected<void, SysError> kill();
  // SIGKILL to every process left in the child's own group (started with
  // own_process_group), also after the child itself has been reaped.
  void kill_group();

  // Waits at most `timeout` for the end; nullopt when it is still running.
  expected<std::optional<ExitStatus>, SysError> wait_for(std::chrono::milliseconds timeout);
  expected<ExitStatus, SysError> wait();
  // The status once the process has been reaped.
  std::optional<ExitStatus> exit_status() const { return status_; }

 private:
  pid_t pid_ = -1;
  Fd pidfd_;
  std::optional<Fd> out_;
  std::optional<Fd> err_;
  std::optional<ExitStatus> status_;
  bool own_group_ = false;
  expected<ExitStatus, SysError> reap();
};

// Runs a program with this process's standard handles and waits for its end.
expected<ExitStatus, SysError> run_and_wait(const std::string& program, const std::vector<std::string>& args);

// SIGKILL to every process other than this one that belongs to the same user,
// whose executable is one of `program_files` (compared after resolving links;
// a copy whose file was since replaced counts too) and whose HOME is `home`
// (a copy serving another user's or another test's data is left alone). A
// copy whose parent is another live process of this program (another shell)
// is spared. Each process is held by a pidfd from before its checks, and
// signalled through it, so a reused pid is never hit. Returns the pids
// signalled.
std::vector<pid_t> kill_stale_copies(const std::vector<std::string>& program_files, const std::string& home);

}  // namespace velmora
