/*
 * Runs a program as a child process with its standard output on a pipe and, if asked, its standard
 * input on another. Output flows from the pipe through fill() into buf_, from which read_line()
 * and read_rest() take it. wait() is where the process is reaped, and status_ keeps the result, so
 * running(), signal() and the destructor send no signal to a pid already reaped.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace velmora::test {

std::string bin_path(const std::string& name) { return std::string(VELMORA_BIN_DIR) + "/" + name; }

Child::Child(const std::string& program, const std::vector<std::string>& args, bool pipe_stdin) {
  int out[2];
  // O_CLOEXEC keeps the original descriptors out of the started program; the dup2 copies on 0 and
  // 1 lack the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int in[2] = {-1, -1};
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must stay alive and unchanged until posix_spawn()
  // returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child must not inherit the test's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // The parent's write end is closed by now; while it stayed open, reading here would never reach
  // end of file.
  out_fd_ = out[0];
  if (pipe_stdin) {
    ::close(in[0]);
    in_fd_ = in[1];
  }
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("spawn " + program + " failed");
  }
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  close_input();
}

bool Child::write_input(const std::string& text) {
  if (in_fd_ < 0) return false;
  ::signal(SIGPIPE, SIG_IGN);  // a child that stopped reading gives EPIPE instead
  std::size_t off = 0;
  // write() may take only part of the text, so off moves on by what was accepted.
  while (off < text.size()) {
    ssize_t n = ::write(in_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

// False means time-out, a failed poll or end of output; callers look at eof_ to tell the last one
// apart.
bool Child::fill(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::read(out_fd_, tmp, sizeof tmp);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// With "ab" buffered, scanned_ is 2; when "c\nd" arrives the search starts there, "abc" is
// returned and "d" stays. An unfinished last line remains in buf_ for read_rest().
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only the bytes that arrived since the last look can end the line.
    if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buf_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An interrupted poll can make fill() fail early, so that alone does not end the loop.
    if (left.count() <= 0 || (!fill(left) && (eof_ || std::chrono::steady_clock::now() >= deadline))) {
      return std::nullopt;
    }
  }
}

std::string Child::read_rest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    fill(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  scanned_ = 0;
  // Output gathered before a time-out is returned too, and buf_ is left empty to match scanned_.
  return std::exchange(buf_, {});
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A zero time-out makes wait() look just once, and a child found ended is reaped and its status
// stored.
bool Child::running() { return pid_ > 0 && !status_ && !wait(std::chrono::milliseconds(0)); }

}  // namespace velmora::test
