// process_holder PROGRAM [ARGS...]: starts PROGRAM as a child that dies with
// this process, prints the child's pid on a line and sleeps until killed.
// process_holder --kill-stale FILE HOME: runs the kill of stale copies of
// FILE for HOME as this program and prints the pids it signalled.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "velmora/common/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string_view(argv[1]) == "--kill-stale" && argc == 4) {
    for (pid_t pid : velmora::kill_stale_copies({argv[2]}, argv[3])) std::printf("%d\n", static_cast<int>(pid));
    return 0;
  }
  velmora::SpawnOptions o;
  o.program = argv[1];
  for (int i = 2; i < argc; ++i) o.args.emplace_back(argv[i]);
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  // Spawned from a thread that ends at once: the child must outlive it.
  velmora::Process child;
  std::thread([&] {
    auto p = velmora::Process::spawn(o);
    if (p) child = std::move(*p);
  }).join();
  if (child.pid() <= 0) return 3;
  std::printf("%d\n", static_cast<int>(child.pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
