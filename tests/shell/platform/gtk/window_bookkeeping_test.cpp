// The window bookkeeping the backends share, run on both: one table of
// window operations, the answers they give and the window and run events
// that follow, the same on the headless backend and on GTK under Xvfb.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/headless.hpp"
#include "support/temp_home.hpp"
#include "under_xvfb.hpp"

namespace velmora::test {
namespace {

using shell::platform::App;
using shell::platform::RunEvent;
using shell::platform::WindowEvent;
using shell::platform::WindowSpec;

struct Step {
  enum class Op { Build, Close, Show, Visible };
  Op op;
  std::string label;
  std::string answer;      // "ok", "true", or the failure text
  std::size_t events = 0;  // lines in the event log once the step has settled
};

// "keep" refuses its first close; the main window is closed last, which ends
// the loop.
const std::vector<Step> kSteps = {
    {Step::Op::Build, "other", "ok", 0},
    {Step::Op::Build, "other", "a window with label `other` already exists", 0},
    {Step::Op::Build, "keep", "ok", 0},
    {Step::Op::Close, "nowhere", "window not found: nowhere", 0},
    {Step::Op::Show, "nowhere", "window not found: nowhere", 0},
    {Step::Op::Close, "other", "ok", 2},
    {Step::Op::Visible, "other", "window not found: other", 2},
    {Step::Op::Close, "keep", "ok", 3},
    {Step::Op::Visible, "keep", "true", 3},
    {Step::Op::Close, "keep", "ok", 5},
    {Step::Op::Close, "main", "ok", 7},
};

const std::vector<std::string> kEvents = {
    "close-requested other",
    "destroyed other",
    "close-requested keep",
    "close-requested keep",
    "destroyed keep",
    "close-requested main",
    "destroyed main",
    // The last window gone: an exit request, then the exit itself.
    "exit-requested",
    "exit-requested 0",
    "exit 0",
};

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(line));
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return lines.size();
  }
};

std::string answer_of(App& app, const Step& s) {
  auto text = [](const expected<void, std::string>& r) { return r ? std::string("ok") : r.error(); };
  switch (s.op) {
    case Step::Op::Build: {
      WindowSpec spec;
      spec.label = s.label;
      spec.visible = true;
      return text(app.build_window(spec));
    }
    case Step::Op::Close: return text(app.close_window(s.label));
    case Step::Op::Show: return text(app.show_window(s.label));
    case Step::Op::Visible: {
      auto v = app.is_window_visible(s.label);
      return v ? (*v ? "true" : "false") : v.error();
    }
  }
  return {};
}

// Runs the table on `app` from a thread beside its loop: the answers, then
// the event log, one line each.
std::string run_table(App& app) {
  Log log;
  std::vector<std::string> answers;
  std::thread driver;
  bool kept = false;
  int code = app.run([&](App& a) {
    a.on_window_event([&](App&, WindowEvent& ev) {
      bool close = ev.kind == WindowEvent::Kind::CloseRequested;
      if (close && ev.label == "keep" && !kept) {
        ev.prevent_close();
        kept = true;
      }
      log.add(std::string(close ? "close-requested " : "destroyed ") + ev.label);
    });
    a.on_run_event([&](App&, RunEvent& ev) {
      if (ev.kind == RunEvent::Kind::Ready) return;
      std::string line = ev.kind == RunEvent::Kind::Exit ? "exit" : "exit-requested";
      log.add(ev.code ? line + " " + std::to_string(*ev.code) : line);
    });
    driver = std::thread([&] {
      auto settle = [&](std::size_t events) {
        for (int i = 0; i < 500 && log.size() < events; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      };
      for (const Step& s : kSteps) {
        answers.push_back(answer_of(a, s));
        settle(s.events);
      }
      // A loop the last close did not end is ended here, and the log shows it.
      settle(kEvents.size());
      a.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  std::string out = "code " + std::to_string(code) + "\n";
  for (const auto& a : answers) out += a + "\n";
  for (const auto& l : log.lines) out += l + "\n";
  return out;
}

std::string expected_output() {
  std::string out = "code 0\n";
  for (const Step& s : kSteps) out += s.answer + "\n";
  for (const auto& e : kEvents) out += e + "\n";
  return out;
}

TEST(WindowBookkeeping, HeadlessBackendFollowsTheTable) {
  TempHome home;
  shell::platform::HeadlessApp app;
  EXPECT_EQ(run_table(app), expected_output());
}

TEST(WindowBookkeeping, GtkBackendFollowsTheTable) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TempHome home;
  XvfbDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb gave no display";
  const std::string out = home.path() + "/table.txt";
  auto status = in_child([&] {
    shell::platform::GtkApp app(carried_pages_config());
    write_text(out, run_table(app));
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(out), expected_output());
}

}  // namespace
}  // namespace velmora::test
