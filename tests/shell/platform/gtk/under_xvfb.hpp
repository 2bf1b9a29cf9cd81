#pragma once
// The GTK backend in a test: an Xvfb display for the test process, the
// carried pages, and the toolkit in a child process that ends with _exit,
// since the display libraries keep allocations to the end, which a leak
// check would report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/platform/gtk/gtk_app.hpp"
#include "support/child.hpp"

namespace velmora::test {

class XvfbDisplay {
 public:
  // Starts Xvfb and points DISPLAY at it; false when it gave no display.
  bool start() {
    xvfb_ = std::make_unique<Child>("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                              "1280x860x24", "-nolisten", "tcp"});
    auto display = xvfb_->read_line(std::chrono::seconds(20));
    if (!display) return false;
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    return true;
  }

 private:
  std::unique_ptr<Child> xvfb_;
};

// Runs `body` in a forked child that ends with _exit(body()); the child's
// exit status, or nullopt when it did not exit normally.
inline std::optional<int> in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// The carried pages from the source tree, the main window hidden.
inline shell::platform::GtkConfig carried_pages_config() {
  shell::platform::GtkConfig config;
  config.ui_dir = std::string(VELMORA_SOURCE_DIR) + "/ui";
  config.main_window = {"main", "index.html", "Velmora", 800, 600, true, true, false};
  return config;
}

}  // namespace velmora::test
