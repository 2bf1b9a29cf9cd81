// velmora: the desktop shell.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shell/lib/headless_driver.hpp"
#include "shell/version.hpp"

// `--headless` counts in whatever position it stands, and other arguments are ignored. The
// driver's result becomes the exit status; without the flag nothing starts.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return velmora::shell::run_headless(STDIN_FILENO, STDOUT_FILENO);
  }
  std::fprintf(stderr, "velmora %.*s: the desktop host is not built yet; run with --headless\n",
               static_cast<int>(velmora::shell::kShellVersion.size()), velmora::shell::kShellVersion.data());
  return 1;
}
