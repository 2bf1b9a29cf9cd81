#pragma once
// A child program started by a test: standard output and error captured,
// environment inherited (HOME of the test included).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class Child {
 public:
  // With `pipe_stdin`, standard input is a pipe written by write_input().
  explicit Child(const std::string& program, const std::vector<std::string>& args = {}, bool pipe_stdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads one line of standard output (without the line feed); nullopt on
  // end of output or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything left on standard output until it closes.
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(40));
  void signal(int sig);
  // Writes to the child's standard input (needs `pipe_stdin`); false when
  // the child no longer reads it.
  bool write_input(const std::string& text);
  // Closes standard input: the child reads its end.
  void close_input();
  // Exit status (WEXITSTATUS) or 128+signal; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(40));
  bool running();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
  std::optional<int> status_;
  bool fill(std::chrono::milliseconds timeout);
};

std::string bin_path(const std::string& name);

}  // namespace velmora::test
