#pragma once
// The state the parts of the GTK backend share, and the functions each part
// gives the others. Everything here is touched on the main thread only,
// unless its comment says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/gtk/gtk_app.hpp"

typedef struct _AppIndicator AppIndicator;

namespace velmora::shell::platform {

inline constexpr const char* kPageOrigin = "velmora://app/";

// True when every GL device of the machine is a software rasterizer.
bool gl_devices_all_software();
// Where every GL device is a software rasterizer, the web processes started
// from now on paint on the CPU, unless the environment has chosen already.
// Called before the first web process starts.
void choose_page_painting();

struct GtkWin {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct GtkApp::Impl {
  GtkApp* self = nullptr;
  GtkConfig config;
  std::thread::id main_thread;  // set before the loop starts, read from any thread
  WebKitWebContext* context = nullptr;
  std::string nonce;  // of the page-side bridge
  bool loop_running = false;
  int exit_code = 0;
  bool automation_view_taken = false;
  std::unique_ptr<SingleInstance> instance;
  // What waits for the main page to load (after_main_page_loaded); run
  // once, by the load's end or by the time limit, whichever comes first.
  bool main_page_loaded = false;
  std::vector<std::function<void()>> after_main_page;
  void main_page_done();

  WindowTable<GtkWin> windows;
  AppIndicator* tray = nullptr;
  bool tray_shown = false;  // an indicator host shows our icon
  std::string tray_id;
  GtkWidget* tray_menu = nullptr;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Queues `fn` on the main loop (any thread).
  static void post(std::function<void()> fn);

  // Runs on the main thread and waits for the result (any thread).
  template <class F>
  auto sync(F&& f) -> decltype(f()) {
    if (on_main_thread() || !loop_running) return f();
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    auto fut = promise->get_future();
    post([promise, fn = std::forward<F>(f)]() mutable { promise->set_value(fn()); });
    return fut.get();
  }

  // The exit's run events once, then the loop ends.
  void do_exit(int code);
  // A tray menu item was activated.
  void menu_item_chosen(std::string id);

  // ---- gtk_bridge.cpp ----------------------------------------------------
  // A content manager for the view of `label`: the bridge script and the
  // handler of its messages.
  WebKitUserContentManager* make_content(const std::string& label);
  // A message from the bridge of a view: an invocation or the page's ready
  // note.
  void on_message(WebKitWebView* view, const std::string& text);
  static void eval(WebKitWebView* view, const std::string& script);

  // ---- gtk_page_scheme.cpp -----------------------------------------------
  // Registers the page and asset schemes on the web context.
  void register_schemes();
  void serve_page(WebKitURISchemeRequest* req);
  void serve_asset(WebKitURISchemeRequest* req);

  // ---- gtk_windows.cpp ---------------------------------------------------
  expected<void, std::string> build(const WindowSpec& spec);
  // Hands the main window's view to a WebDriver session.
  void allow_automation();
  // The label of the window holding `view`; empty when none does.
  std::string label_of(WebKitWebView* view);
  // The window was destroyed (by a close or by its page).
  void destroyed(const std::string& label);
};

}  // namespace velmora::shell::platform
