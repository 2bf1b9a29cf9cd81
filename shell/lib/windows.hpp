#pragma once
// Opening a content window by label: an open one is un-minimised, shown and
// focused; otherwise it is created. Look-up and creation are one step on
// the event loop, so two requests for one label give one window.
#include <optional>
#include <string>

#include "shell/models/app_error.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell {

struct ContentWindow {
  std::string label;
  std::string path;  // page address inside the interface
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::string create_failure;  // prefix of the creation error, e.g. "打开窗口失败: "
  bool resizable = true;
};

enum class WindowOpened { Focused, Created };

// WindowError "聚焦窗口失败: …" when focusing fails, or the creation prefix
// and the framework's text when creating does.
AppResult<WindowOpened> open_or_focus_window(platform::App& app, const ContentWindow& window);

}  // namespace velmora::shell
