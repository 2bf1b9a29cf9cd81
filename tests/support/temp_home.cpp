/*
 * Redirects the process to a fresh home directory by changing its environment, and undoes both
 * when the object goes. Child processes started meanwhile can inherit the new values. As the
 * environment is shared, overlapping objects must be destroyed in reverse order of creation. The
 * file helpers below are independent of that state.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::test {

TempHome::TempHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-home-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `tmpl` holds
  // the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // The old values are saved before the first setenv; nullopt records that a variable was unset,
  // which differs from empty.
  for (const char* name : kVariables) {
    if (const char* v = std::getenv(name)) saved_.emplace_back(name, std::string(v));
    else saved_.emplace_back(name, std::nullopt);
  }
  ::setenv("HOME", path_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (path_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (path_ + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (path_ + "/.run").c_str(), 1);
  std::filesystem::create_directories(path_ + "/.run");
  std::filesystem::permissions(path_ + "/.run", std::filesystem::perms::owner_all);
}

TempHome::~TempHome() {
  std::error_code ec;
  // A test may have made parts read-only; give them back before removal.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // Rights are added to an entry before the iterator steps into it, so a locked directory can be
    // opened on the way down.
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
  // Every variable pointed into the removed directory: give back the old values.
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
}

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Replaces existing content; the temporary stream closes at the end of the statement, so the
  // text is handed to the system before the return.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace velmora::test
