// Started as the knowledge-base program (installed under velmora_kb's file
// name), the stand-in takes the script's "kb" member as its whole script:
// typically one report line naming the port and token of a stand-in of
// velmora_kb that the test runs in its own process.
#include <unistd.h>

#include <climits>
#include <string>

#include "fake_backend.hpp"

namespace fake_backend {

namespace {
std::string own_program_name() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(path.rfind('/') + 1);
}
}  // namespace

void install_kb_program(FakeBackend& fb) {
  if (!own_program_name().starts_with("velmora_kb")) return;
  json kb = fb.script.value("kb", json::object());
  fb.script = kb.is_object() ? kb : json::object();
}

}  // namespace fake_backend
