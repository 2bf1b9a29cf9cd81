// The GTK backend under Xvfb: work queued with after_main_page_loaded runs
// once the main page's load has ended (after the page's own script ran, or
// when the page cannot be loaded), long before its time limit, and work
// queued later runs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_home.hpp"
#include "under_xvfb.hpp"

namespace velmora::test {
namespace {

using shell::platform::App;

struct Case {
  const char* name;
  const char* index_html;  // nullptr: the page is missing
  const char* log;
};

// The page tells the shell it ran by invoking "page-ran" at DOMContentLoaded
// (from a script file: the pages' policy allows no inline script).
constexpr const char* kPage = "<!doctype html><title>t</title><script src=\"t.js\"></script><p>t</p>";
constexpr const char* kScript =
    "document.addEventListener('DOMContentLoaded', () => window.velmora.invoke('page-ran', {}));";

TEST(GtkMainPageWait, QueuedWorkRunsWhenTheMainPageHasLoaded) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb gave no display";
  for (const Case& c :
       {Case{"loaded", kPage, "page-ran\nreleased\nagain\n"}, Case{"missing page", nullptr, "released\nagain\n"}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string ui = home.path() + "/ui";
    std::filesystem::create_directories(ui);
    if (c.index_html) write_text(ui + "/index.html", c.index_html);
    write_text(ui + "/t.js", kScript);
    const std::string out = home.path() + "/log.txt";
    auto status = in_child([&] {
      shell::platform::GtkConfig config = carried_pages_config();
      config.ui_dir = ui;
      shell::platform::GtkApp app(std::move(config));
      std::mutex mu;
      std::string log;
      auto add = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(mu);
        log += line + "\n";
      };
      app.set_invoke_handler([&](shell::platform::Invocation& inv) {
        add(inv.command);
        inv.reply.resolve("null");
        return true;
      });
      std::atomic<bool> done{false};
      std::thread watchdog;
      int code = app.run([&](App& a) {
        // A limit far beyond the wait below: only the load's end releases.
        a.after_main_page_loaded(std::chrono::minutes(5), [&] {
          add("released");
          a.after_main_page_loaded(std::chrono::minutes(5), [&] {
            add("again");
            done = true;
            a.exit(0);
          });
        });
        watchdog = std::thread([&] {
          for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!done) a.exit(3);
        });
      });
      watchdog.join();
      write_text(out, log);
      return code;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(out), c.log);
  }
}

}  // namespace
}  // namespace velmora::test
