#pragma once
// A headless shell with its AppState, its event loop on a thread, and the
// events it emits collected for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/platform/headless.hpp"
#include "shell/sidecars/kb_process.hpp"
#include "shell/sidecars/process.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "shell/state/app_state.hpp"
#include "support/child.hpp"
#include "support/kb_service.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {

using Event = std::pair<std::string, nlohmann::json>;

class Shell {
 public:
  Shell() {
    app.manage(state_);
    app.subscribe([this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), nlohmann::json::parse(payload, nullptr, false));
      cv_.notify_all();
    });
    loop_ = std::thread([this] { app.run(nullptr); });
  }
  ~Shell() {
    shell::stop_backend_process(state());
    shell::stop_kb_process(state());
    app.exit(0);
    loop_.join();
  }
  shell::AppState& state() { return *state_; }

  // Waits for an event matching `pred` among those not yet taken.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::function<bool(const nlohmann::json&)> pred = nullptr,
                                           std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = next_; i < events_.size(); ++i) {
        if (events_[i].first == name && (!pred || pred(events_[i].second))) {
          found = events_[i].second;
          next_ = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `cond` holds (state written by a task after an event).
  static bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  shell::platform::HeadlessApp app;

 private:
  std::shared_ptr<shell::AppState> state_ = std::make_shared<shell::AppState>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  size_t next_ = 0;
  std::thread loop_;
};

// Installs the backend stand-in as the installed copy, vouched for by versions.json.
inline std::string install_fake_backend() {
  auto target = *shell::sidecar_file_name(shell::kBackend);
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  std::filesystem::copy_file(bin_path("fake_backend"), target, std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  EXPECT_TRUE(shell::record_installed_version("velmora_server", "v2.3.11"));
  return target;
}

// The script of the stand-in, for processes started after this call.
class FakeScript {
 public:
  explicit FakeScript(const nlohmann::json& script) { ::setenv("FAKE_BACKEND_SCRIPT", script.dump().c_str(), 1); }
  ~FakeScript() { ::unsetenv("FAKE_BACKEND_SCRIPT"); }
};

// velmora_kb picks the first free port of its range when it has none stored;
// two test processes starting at once may pick the same one. Each test stores
// a port of its own (one the kernel handed out) in ~/.Velmora/kb.json.
inline void pin_kb_port(const TempHome& home) { SeedRuntimeFile(home.data_dir()); }

// Neither running nor a zombie.
inline bool process_gone(pid_t pid) {
  std::error_code ec;
  if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec)) return true;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace velmora::test
