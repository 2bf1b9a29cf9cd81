#pragma once
// A temporary home directory, pointed to by HOME (and the XDG variables) for
// the life of the object; removed afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // ~/.Velmora inside it.
  std::string data_dir() const { return path_ + "/.Velmora"; }

 private:
  static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};
  std::string path_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Writes a file, creating its directory.
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);

}  // namespace velmora::test
