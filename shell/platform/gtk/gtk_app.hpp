#pragma once
// The desktop backend: GTK 3 windows holding WebKitGTK views that load the
// carried interface from the velmora:// scheme, a script-message bridge for
// invocations, an appindicator tray, libnotify notifications. Its parts:
// gtk_app.cpp (the loop and desktop services), gtk_bridge.cpp (the page-side
// script and its messages), gtk_page_scheme.cpp (the page and asset
// schemes), gtk_windows.cpp, gtk_dialogs.cpp and gtk_tray.cpp, over the
// shared state of gtk_app_impl.hpp.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/platform/gtk/single_instance.hpp"
#include "shell/platform/platform.hpp"

namespace velmora::shell::platform {

struct GtkConfig {
  std::string ui_dir;       // the carried interface as files (when no resource prefix)
  std::string ui_resource;  // the carried interface in the program's resources ("/app/velmora/ui")
  WindowSpec main_window;   // built before the set-up hook, hidden
  bool automation = false;  // accept a WebDriver session
};

class GtkApp final : public App {
 public:
  explicit GtkApp(GtkConfig config);
  ~GtkApp() override;

  // The lock of the running instance; later starts are handed to
  // on_second_instance.
  void attach_instance(std::unique_ptr<SingleInstance> instance);

  int run(std::function<void(App&)> setup) override;
  void after_main_page_loaded(std::chrono::milliseconds limit, std::function<void()> fn) override;
  void exit(int code) override;
  void restart() override;

  expected<void, std::string> emit(std::string_view event, std::string payload_json) override;

  bool has_window(std::string_view label) override;
  expected<void, std::string> build_window(const WindowSpec& spec) override;
  expected<void, std::string> show_window(std::string_view label) override;
  expected<void, std::string> hide_window(std::string_view label) override;
  expected<void, std::string> unminimize_window(std::string_view label) override;
  expected<void, std::string> focus_window(std::string_view label) override;
  expected<bool, std::string> is_window_visible(std::string_view label) override;

  void show_message_box(MessageBox box, std::function<void()> on_dismiss) override;
  expected<void, std::string> set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  bool has_tray(std::string_view id) override;
  expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  expected<void, std::string> open_url(std::string_view url) override;
  expected<void, std::string> open_path(std::string_view path) override;
  expected<std::string, std::string> resource_dir() override;

  struct Impl;

 protected:
  bool on_loop_thread() const override;
  void post(std::function<void()> fn) override;
  void end_window(const std::string& label) override;
  expected<void, std::string> add_tray(TraySpec spec) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// The content security policy of the carried pages.
std::string content_security_policy();

}  // namespace velmora::shell::platform
