#pragma once
// The framework without a display: windows are records, events go to
// subscribers, message boxes wait until the driver dismisses them, and the
// event loop is a queue of functions on the thread that called run().
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/platform/platform.hpp"
#include "shell/platform/task_queue.hpp"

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

 protected:
  bool on_loop_thread() const override;
  void post(std::function<void()> fn) override;
  void end_window(const std::string& label) override;
  expected<void, std::string> add_tray(TraySpec spec) override;
  void close_asked(std::string_view label) override;

 private:
  bool failing(std::string_view label) const;
  // Does `change` to the window unless it is missing or failing, and
  // records "<verb> <label>".
  expected<void, std::string> window_op(std::string_view verb, std::string_view label,
                                        const std::function<void(HeadlessWindow&)>& change);
  TaskQueue queue_;
  mutable std::mutex loop_mu_;
  std::thread::id loop_thread_;
  std::atomic<int> exit_code_ = 0;

  std::mutex data_mu_;
  std::vector<EventSink> sinks_;
  WindowTable<HeadlessWindow> windows_;
  std::vector<std::string> failing_windows_;
  std::deque<std::function<void()>> pending_boxes_;
  std::function<void(const MessageBox&)> box_sink_;
  Record record_;
  bool keep_events_ = false;
};

}  // namespace velmora::shell::platform
