#include "shell/platform/platform.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shell/models/json/json_writer.hpp"
#include "shell/models/json/record.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

namespace {

std::string autostart_file() {
  std::string config = xdg_config_home().value_or(std::string());
  return config.empty() ? config : config + "/autostart/velmora.desktop";
}

constexpr const char* kNoHome = "无法定位用户主目录";

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The first executable file named `name` on `path_env`, as execvp finds it.
std::string on_path(std::string_view name, std::string_view path_env, const std::string& cwd) {
  for (std::size_t start = 0; start <= path_env.size();) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string dir(path_env.substr(start, end - start));
    std::string candidate = (dir.empty() ? cwd : dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

std::string& noted_program() {
  static std::string program;
  return program;
}

}  // namespace

std::string resolve_started_program(std::string_view argv0, std::string_view path_env, const std::string& cwd,
                                    const std::string& self) {
  if (argv0.empty()) return self;
  std::string found;
  if (argv0.find('/') == std::string_view::npos) found = on_path(argv0, path_env, cwd);
  else if (argv0.front() == '/') found = std::string(argv0);
  else found = (std::filesystem::path(cwd) / argv0).lexically_normal().string();
  return !found.empty() && same_file(found, self) ? found : self;
}

void note_started_as(const char* argv0) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  noted_program() = resolve_started_program(argv0 ? argv0 : "", env_value("PATH").value_or(""), cwd,
                                            executable_dir() + "/velmora");
}

std::string started_program() { return noted_program().empty() ? executable_dir() + "/velmora" : noted_program(); }

expected<void, std::string> Store::load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    std::lock_guard<std::mutex> g(mu_);
    data_ = nlohmann::json::object();
    return {};
  }
  auto text = read_file(path_);
  if (!text) return unexpected(fmt::format("read {}: {}", path_, text.error()));
  auto v = json::read_text<nlohmann::json>(*text);
  if (!v) return unexpected(fmt::format("parse {}: {}", path_, v.error()));
  if (!v->is_object()) return unexpected(fmt::format("parse {}: not a JSON object", path_));
  std::lock_guard<std::mutex> g(mu_);
  data_ = std::move(*v);
  return {};
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> g(mu_);
  data_[key] = std::move(value);
}

void Store::erase(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  data_.erase(key);
}

expected<void, std::string> Store::save() const {
  std::string text;
  {
    std::lock_guard<std::mutex> g(mu_);
    json::Writer(text).value(data_);
  }
  auto dir = std::filesystem::path(path_).parent_path().string();
  if (auto made = make_dirs(dir, 0700); !made) return unexpected(made.error());
  return write_file_atomic(path_, text, 0600);
}

std::string App::app_data_dir() const {
  std::string data = xdg_data_home().value_or(std::string());
  return data.empty() ? data : data + "/com.velmora.app";
}

expected<std::shared_ptr<Store>, std::string> App::store(const std::string& file_name) {
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name.starts_with('.'))
    return unexpected(fmt::format("invalid store name: {}", file_name));
  if (app_data_dir().empty()) return unexpected(std::string(kNoHome));
  std::lock_guard<std::mutex> g(store_mu_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second;
  auto s = std::make_shared<Store>(app_data_dir() + "/" + file_name);
  if (auto loaded = s->load(); !loaded) return unexpected(loaded.error());
  stores_[file_name] = s;
  return s;
}

expected<void, std::string> App::set_autostart(bool enabled) {
  std::string path = autostart_file();
  if (path.empty()) return unexpected(std::string(kNoHome));
  if (!enabled) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return unexpected(ec.message());
    return {};
  }
  std::string exe = started_program();
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"{}\"\nX-GNOME-Autostart-enabled=true\n", exe);
  if (auto made = make_dirs(std::filesystem::path(path).parent_path().string(), 0700); !made)
    return unexpected(made.error());
  return write_file_atomic(path, entry, 0644);
}

bool App::autostart_enabled() const {
  if (autostart_file().empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(autostart_file(), ec);
}

void App::missing_state(const char* type) {
  diag("managed state looked up before registration: {}", type);
  std::abort();
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

}  // namespace velmora::shell::platform
