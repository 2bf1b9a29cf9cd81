// The GTK backend on a machine whose GL devices are all software rasterizers:
// the web process of the main page is started painting on the CPU, and a
// choice already in the environment reaches it unchanged. (On a machine with
// a GPU the test only checks that the choice is left to WebKit.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "shell/platform/gtk/gtk_app_impl.hpp"
#include "support/temp_home.hpp"
#include "under_xvfb.hpp"

namespace velmora::test {
namespace {

constexpr const char* kVar = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The variable in the environment of this process's web process, "-" when
// it has none, "" when no web process was found.
std::string web_process_setting() {
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (std::string pid; children >> pid;) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream env("/proc/" + pid + "/environ");
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    std::istringstream entries(all);
    const std::string prefix = std::string(kVar) + "=";
    for (std::string e; std::getline(entries, e, '\0');)
      if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
    return "-";
  }
  return "";
}

TEST(GtkPagePainting, SoftwareGlPaintsOnTheCpuUnlessTheEnvironmentChose) {
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  XvfbDisplay display;
  ASSERT_TRUE(display.start()) << "Xvfb gave no display";
  const bool software = std::filesystem::exists("/dev/dri") ? shell::platform::gl_devices_all_software() : true;
  struct Case {
    const char* name;
    const char* preset;  // nullptr: unset
    const char* seen;
  } cases[] = {{"unset", nullptr, "1"}, {"chosen off", "0", "0"}, {"chosen on", "1", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const std::string out = home.path() + "/seen.txt";
    auto status = in_child([&] {
      if (c.preset) ::setenv(kVar, c.preset, 1);
      else ::unsetenv(kVar);
      shell::platform::GtkApp app(carried_pages_config());
      return app.run([&](shell::platform::App& a) {
        a.after_main_page_loaded(std::chrono::seconds(20), [&] {
          write_text(out, web_process_setting());
          a.exit(0);
        });
      });
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(out), software ? c.seen : c.preset ? c.preset : "-");
  }
}

}  // namespace
}  // namespace velmora::test
