// The GTK backend under Xvfb: a content window's minimum size reaches the
// window system, read back from the window's size hints.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "shell/lib/windows.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"
#include "under_xvfb.hpp"

namespace velmora::test {
namespace {

// The app runs inside in_child while a second thread asks the display about its window through the
// command-line tools. What that thread finds comes back through hints.txt and the app's exit code
// through status, so the expectations all run in the test itself.
TEST(GtkContentWindow, MinimumSizeIsTheWindowsSizeHint) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xprop", "/usr/bin/xwininfo"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  TempHome home;
  XvfbDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb gave no display";

  const std::string out = home.path() + "/hints.txt";
  auto status = in_child([&] {
    shell::platform::GtkApp app(carried_pages_config());
    std::string hints;
    std::thread reader;
    bool created = false;
    int code = app.run([&](shell::platform::App& a) {
      auto opened = shell::open_or_focus_window(
          a, {"create-video", "create-video", "新建视频", 680, 720, 680, 600, "打开窗口失败: "});
      created = opened && *opened == shell::WindowOpened::Created;
      // Polling sleeps and waits on other programs, so it has its own thread and this callback can
      // return to the app at once.
      reader = std::thread([&] {
        // At most 50 rounds with 200 ms before each, so at least ten seconds pass before it gives
        // up.
        for (int i = 0; i < 50 && hints.find("minimum size") == std::string::npos; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          // The top-level window of 680 x 720 among the display's windows.
          Child tree("/usr/bin/xwininfo", {"-root", "-tree"});
          std::string windows = tree.read_rest(std::chrono::seconds(10));
          tree.wait();
          auto at = windows.find("680x720");
          if (at == std::string::npos) continue;
          // Steps back from the match to the start of its line, where the first "0x" begins the
          // window's id. With no newline before the match, rfind gives npos and the + 1 wraps to
          // 0, the start of the text.
          auto id_at = windows.find("0x", windows.rfind('\n', at) + 1);
          std::string id = windows.substr(id_at, windows.find(' ', id_at) - id_at);
          Child xprop("/usr/bin/xprop", {"-id", id, "WM_NORMAL_HINTS"});
          hints = xprop.read_rest(std::chrono::seconds(10));
          xprop.wait();
        }
        // Also reached when the rounds run out, so a missing window ends in a failed expectation,
        // not in an app that runs on.
        a.exit(0);
      });
    });
    // The thread writes hints, so the string may be read only after the join.
    reader.join();
    write_text(out, (created ? "created\n" : "not created\n") + hints);
    return code;
  });
  EXPECT_EQ(status, 0);
  std::string hints = read_text(out);
  EXPECT_TRUE(hints.starts_with("created\n")) << hints;
  // The request asks for 680 x 720 with a minimum of 680 x 600; the differing heights tell the
  // minimum from the size.
  EXPECT_NE(hints.find("program specified minimum size: 680 by 600"), std::string::npos) << hints;
}

}  // namespace
}  // namespace velmora::test
