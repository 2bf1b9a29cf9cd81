/*
 * Turns a window request from the calling thread into one step on the event loop and waits for its
 * outcome through a promise. The step itself decides between focusing and creating.
 */
#include "shell/lib/windows.hpp"

#include <future>
#include <memory>

namespace velmora::shell {

namespace {
// Must run on the event loop: no lock joins the look-up to the creation, so callers on two threads
// could both find no window.
AppResult<WindowOpened> open_or_focus_now(platform::App& app, const ContentWindow& w) {
  if (app.has_window(w.label)) {
    (void)app.unminimize_window(w.label);
    (void)app.show_window(w.label);
    // The two calls before this are best effort; only a failed focus reaches the caller.
    if (auto f = app.focus_window(w.label); !f) return unexpected(AppError::window_error("聚焦窗口失败: " + f.error()));
    return WindowOpened::Focused;
  }
  platform::WindowSpec spec;
  spec.label = w.label;
  spec.path = w.path;
  spec.title = w.title;
  spec.width = w.width;
  spec.height = w.height;
  spec.min_width = w.min_width;
  spec.min_height = w.min_height;
  spec.resizable = w.resizable;
  if (auto b = app.build_window(spec); !b) return unexpected(AppError::window_error(w.create_failure + b.error()));
  return WindowOpened::Created;
}
}  // namespace

AppResult<WindowOpened> open_or_focus_window(platform::App& app, const ContentWindow& window) {
  // Shared with the queued step because get() can return while set_value is still finishing on the
  // loop's thread.
  auto done = std::make_shared<std::promise<AppResult<WindowOpened>>>();
  auto result = done->get_future();
  app.run_on_main([&app, window, done] { done->set_value(open_or_focus_now(app, window)); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    // The loop ended before it took the step.
    return unexpected(AppError::window_error(window.create_failure + "event loop stopped"));
  }
}

}  // namespace velmora::shell
