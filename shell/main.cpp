// velmora: the desktop shell.
#include <cstdio>

#include "shell/version.hpp"

int main() {
  std::fprintf(stderr, "velmora %.*s: the desktop shell is not built yet\n",
               static_cast<int>(velmora::shell::kShellVersion.size()), velmora::shell::kShellVersion.data());
  return 1;
}
