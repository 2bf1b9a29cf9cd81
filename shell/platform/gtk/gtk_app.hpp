#pragma once
// The desktop backend: GTK 3 windows holding WebKitGTK views that load the
// carried interface from the velmora:// scheme, a script-message bridge for
// invocations, an appindicator tray, libnotify notifications.
#include <atomic>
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
  std::string ui_dir;          // the carried interface as files (when no resource prefix)
  std::string ui_resource;     // the carried interface in the program's resources ("/app/velmora/ui")
  WindowSpec main_window;      // built before the set-up hook, hidden
  bool automation = false;     // accept a WebDriver session
  bool trace_startup = false;  // report DOMContentLoaded on standard error
};

class GtkApp final : public App {
 public:
  explicit GtkApp(GtkConfig config);
  ~GtkApp() override;

  // The lock of the running instance; later starts are handed to
  // on_second_instance.
  void attach_instance(std::unique_ptr<SingleInstance> instance);

  int run(std::function<void(App&)> setup) override;
  void run_on_main(std::function<void()> fn) override;
  void on_run_event(std::function<void(App&, RunEvent&)> cb) override;
  void exit(int code) override;
  void restart() override;

  void set_invoke_handler(InvokeHandler handler) override;
  expected<void, std::string> emit(std::string_view event, std::string payload_json) override;

  bool has_window(std::string_view label) override;
  expected<void, std::string> build_window(const WindowSpec& spec) override;
  expected<void, std::string> show_window(std::string_view label) override;
  expected<void, std::string> hide_window(std::string_view label) override;
  expected<void, std::string> unminimize_window(std::string_view label) override;
  expected<void, std::string> focus_window(std::string_view label) override;
  expected<bool, std::string> is_window_visible(std::string_view label) override;
  expected<void, std::string> close_window(std::string_view label) override;
  void on_window_event(std::function<void(App&, WindowEvent&)> cb) override;

  void show_message_box(MessageBox box, std::function<void()> on_dismiss) override;
  expected<void, std::string> create_tray(TraySpec spec,
                                          std::function<void(App&, std::string_view item)> on_menu) override;
  expected<void, std::string> set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  bool has_tray(std::string_view id) override;
  void on_tray_icon_event(std::function<void(App&, const TrayIconEvent&)> cb) override;
  void on_second_instance(std::function<void(App&, std::vector<std::string> args)> cb) override;
  expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  expected<void, std::string> open_url(std::string_view url) override;
  expected<void, std::string> open_path(std::string_view path) override;
  expected<std::string, std::string> resource_dir() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The content security policy of the carried pages.
std::string content_security_policy();

}  // namespace velmora::shell::platform
