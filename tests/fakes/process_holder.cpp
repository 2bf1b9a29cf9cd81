// process_holder PROGRAM [ARGS...]: starts PROGRAM as a child that dies with
// this process, prints the child's pid on a line and sleeps until killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "velmora/common/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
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
