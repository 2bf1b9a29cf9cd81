#include "pkg/home/home.hpp"

#include <sys/stat.h>

#include <utility>

#include "velmora/common/files.hpp"

namespace velmora::kb::home {

Result<std::string> UserHome() {
  if (auto h = home_dir()) return std::move(*h);
  return fail("user home directory not found");
}

namespace {
std::string data_dir_of(const std::string& user_home) { return user_home + "/.Velmora"; }
}  // namespace

Result<std::string> Path() {
  auto h = UserHome();
  if (!h) return fail(h.error());
  std::string dir = data_dir_of(*h);
  if (auto r = make_dirs(dir, 0700); !r) return fail(r.error());
  // An existing directory is tightened too: it holds the token and keys.
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::string File(const std::string& name) {
  auto dir = Path();
  // Start-up resolves the directory through LogFile first, so a failure here
  // only follows a later loss of the home directory: fall back to the plain path.
  if (!dir) {
    auto h = UserHome();
    return (h ? data_dir_of(*h) : std::string(".Velmora")) + "/" + name;
  }
  return *dir + "/" + name;
}

Result<std::string> LogDir() {
  auto dir = Path();
  if (!dir) return dir;
  std::string logs = *dir + "/logs";
  if (auto r = make_dirs(logs, 0700); !r) return fail(r.error());
  ::chmod(logs.c_str(), 0700);
  return logs;
}

Result<std::string> LogFile(const std::string& name) {
  auto dir = LogDir();
  if (!dir) return dir;
  return *dir + "/" + name;
}

void MakeFilesPrivate() {
  for (const char* name : {"kb.json", "kb.db", "kb.db-wal", "kb.db-shm", "logs/kb.log"}) {
    ::chmod(File(name).c_str(), 0600);  // a missing file is made 0600 by the umask
  }
}

}  // namespace velmora::kb::home
