#pragma once
// The framework without a display: windows are records, events go to
// subscribers, message boxes wait until the driver dismisses them, and the
// event loop is a queue of functions on the thread that called run().
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/platform.hpp"

namespace velmora::shell::platform {

struct HeadlessWindow {
  WindowSpec spec;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

class HeadlessApp final : public App {
 public:
  using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

  HeadlessApp();
  ~HeadlessApp() override;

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

  // ---- driving it ------------------------------------------------------
  // Hands an invocation to the handler on the calling thread (the
  // delivering thread of this backend). An unknown command is rejected
  // with the framework's text.
  void invoke(Invocation inv);
  // Invokes and waits for the answer (for tests): {ok, json text}.
  std::pair<bool, std::string> invoke_and_wait(std::string command, InvokePayload payload, std::string window = "main");
  // Receives every emitted event (any thread).
  void subscribe(EventSink sink);
  // Dismisses the oldest open message box; false when none is open.
  bool dismiss_message_box();
  // From now on each message box goes to `sink` and is dismissed at once,
  // as a user pressing its only button would.
  void answer_message_boxes(std::function<void(const MessageBox&)> sink);
  void click_tray_item(const std::string& id);
  void tray_icon_event(TrayIconEvent ev);
  // Minimizes a window (as its user would); false when it does not exist.
  bool minimize_window(const std::string& label);
  // Destroys a window without a close request (as its page might).
  bool destroy_window(const std::string& label);
  // Makes the next window operations on `label` fail (for tests).
  void fail_window_ops(const std::string& label, bool fail);
  void second_instance(std::vector<std::string> args);

  // ---- records ---------------------------------------------------------
  struct Record {
    std::vector<std::string> window_ops;  // "show main", "hide main", ...
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<MessageBox> message_boxes;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<std::string> opened;
    std::optional<TraySpec> tray;
    std::optional<int> exit_code;
    bool restart_requested = false;
  };
  Record record();
  std::map<std::string, HeadlessWindow> windows();
  // Keep events in the record (off by default: a long run would grow it).
  void keep_events(bool keep);

 private:
  void post(std::function<void()> fn);
  bool failing(std::string_view label) const;
  void fire_run_event(RunEvent& ev);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread::id loop_thread_;
  int exit_code_ = 0;

  std::mutex data_mu_;
  InvokeHandler handler_;
  std::vector<EventSink> sinks_;
  std::map<std::string, HeadlessWindow> windows_;
  std::vector<std::function<void(App&, WindowEvent&)>> window_cbs_;
  std::vector<std::function<void(App&, RunEvent&)>> run_cbs_;
  std::function<void(App&, std::string_view)> tray_cb_;
  std::function<void(App&, std::vector<std::string>)> second_cb_;
  std::function<void(App&, const TrayIconEvent&)> tray_icon_cb_;
  std::vector<std::string> failing_windows_;
  std::deque<std::function<void()>> pending_boxes_;
  std::function<void(const MessageBox&)> box_sink_;
  Record record_;
  bool keep_events_ = false;
  bool exit_fired_ = false;
};

}  // namespace velmora::shell::platform
