#pragma once
// The shell on the headless backend, with stand-ins for the services, its
// event loop on a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app/lifecycle.hpp"
#include "shell/platform/headless.hpp"
#include "shell/state/app_state.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {

// Waits until `pred` holds (true) or two seconds pass (false).
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class ShellFixture : public ::testing::Test {
 protected:
  TempHome home;
  shell::platform::HeadlessApp app;
  std::mutex mu;
  std::vector<std::string> calls;  // "start_backend <path>", "stop_kb", ...
  bool backend_missing = false;
  std::future<int> loop;

  void note(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  bool called(const std::string& c) {
    auto v = seen();
    return std::find(v.begin(), v.end(), c) != v.end();
  }

  shell::ShellServices services() {
    shell::ShellServices s;
    s.ensure_backend = [this](shell::platform::App&) -> expected<std::string, std::string> {
      if (backend_missing) return unexpected(std::string("no backend program"));
      return std::string("/bin/velmora_server");
    };
    s.start_backend = [this](shell::platform::App&, const std::string& p) { note("start_backend " + p); };
    s.start_kb = [this](shell::platform::App&) { note("start_kb"); };
    s.stop_backend = [this](shell::AppState&) { note("stop_backend"); };
    s.stop_kb = [this](shell::AppState&) { note("stop_kb"); };
    s.locate_pandoc = [this](shell::platform::App&) { note("locate_pandoc"); };
    s.startup_update_check = [this](shell::platform::App&) { note("startup_update_check"); };
    s.daily_update_check = [this](shell::platform::App&) { note("daily_update_check"); };
    return s;
  }

  // Starts the shell and waits for the set-up hook to have run.
  void start() {
    app.keep_events(true);
    auto ready = std::make_shared<std::promise<void>>();
    app.on_run_event([ready](shell::platform::App&, shell::platform::RunEvent& ev) {
      if (ev.kind == shell::platform::RunEvent::Kind::Ready) ready->set_value();
    });
    loop = std::async(std::launch::async, [this] { return shell::run_shell(app, services()); });
    ready->get_future().wait();
  }

  shell::AppState& state() { return app.state<shell::AppState>(); }

  // The exit code, or -1 when the loop is still running after 5 s.
  int exit_code() {
    if (loop.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return -1;
    return loop.get();
  }

  std::string toggle_label() {
    auto tray = app.record().tray;
    return tray && !tray->menu.empty() ? tray->menu.front().label : "";
  }

  void TearDown() override {
    if (loop.valid()) {
      app.exit(0);
      loop.wait();
    }
  }
};

}  // namespace velmora::test
