/*
 * Keeps windows, the tray, message boxes and events as plain data and records what was asked, so a
 * driver can play the user and inspect the outcome. run() takes functions from queue_ on its own
 * thread until exit() closes the queue, and work that belongs to the loop reaches it through post
 * or run_on_main. Windows, sinks and records share data_mu_, which is not recursive. Sinks and
 * callbacks are therefore copied or moved out under the lock and called after it is released,
 * which lets them call back into the object.
 */
#include "shell/platform/headless.hpp"

#include <future>

#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

HeadlessApp::HeadlessApp() {
  // The main window exists from the start, as the framework builds it from
  // the application's configuration.
  WindowSpec main;
  main.label = "main";
  main.path = "index.html";
  main.title = "Velmora";
  // The flags follow the struct's order, visible, minimized, focused: the main window starts shown
  // and focused.
  windows_.add("main", HeadlessWindow{main, true, false, true});
}

HeadlessApp::~HeadlessApp() = default;

// Before run() the stored id is the default one, which matches no running thread, so run_on_main
// queues its work until the loop starts.
bool HeadlessApp::on_loop_thread() const {
  std::lock_guard<std::mutex> g(loop_mu_);
  return loop_thread_ == std::this_thread::get_id();
}

// The push result is dropped, so the caller does not learn that the queue was already closed.
void HeadlessApp::post(std::function<void()> fn) { (void)queue_.push(std::move(fn)); }

int HeadlessApp::run(std::function<void(App&)> setup) {
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    // Set before start_up, so that run_on_main calls made inside setup run in place.
    loop_thread_ = std::this_thread::get_id();
  }
  start_up(setup);
  while (auto fn = queue_.take()) {
    fn();
    // Destroys the function and its captures now; otherwise they would live on while take() waits
    // for the next one.
    fn = nullptr;
    // A function that called exit() ends the loop here, and functions still queued behind it are
    // not run.
    if (queue_.closed()) break;
  }
  queue_.clear();
  return exit_code_;
}

void HeadlessApp::exit(int code) {
  run_on_main([this, code] {
    // Only the first exit counts: after exit(3), a later exit(0) returns here and run() still
    // yields 3.
    if (!claim_exit()) return;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      record_.exit_code = code;
    }
    fire_exit_events(code);
    exit_code_ = code;
    queue_.close();
  });
}

void HeadlessApp::restart() {
  {
    std::lock_guard<std::mutex> g(data_mu_);
    record_.restart_requested = true;
  }
  exit(0);
}

// Sinks run on the emitting thread. One that subscribes another sink during the call does not
// affect this event, as the list was copied.
expected<void, std::string> HeadlessApp::emit(std::string_view event, std::string payload_json) {
  std::vector<EventSink> sinks;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    sinks = sinks_;
    if (keep_events_) record_.events.emplace_back(std::string(event), payload_json);
  }
  for (auto& s : sinks) s(event, payload_json);
  return {};
}

void HeadlessApp::invoke(Invocation inv) {
  // The calling thread is the delivering thread: the dispatcher returns at
  // once for every command but the in-place one.
  deliver(inv);
}

// Blocks without a time limit until the reply is answered. Called on the loop thread, it would
// never return for a command whose answer has to come through queue_.
std::pair<bool, std::string> HeadlessApp::invoke_and_wait(std::string command, InvokePayload payload,
                                                          std::string window) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = promise->get_future();
  Invocation inv;
  inv.command = std::move(command);
  inv.payload = std::move(payload);
  inv.window = std::move(window);
  inv.reply = Reply([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
  invoke(std::move(inv));
  return fut.get();
}

void HeadlessApp::subscribe(EventSink sink) {
  std::lock_guard<std::mutex> g(data_mu_);
  sinks_.push_back(std::move(sink));
}

void HeadlessApp::keep_events(bool keep) {
  std::lock_guard<std::mutex> g(data_mu_);
  keep_events_ = keep;
}

bool HeadlessApp::has_window(std::string_view label) {
  std::lock_guard<std::mutex> g(data_mu_);
  return windows_.find(label) != nullptr;
}

expected<void, std::string> HeadlessApp::build_window(const WindowSpec& spec) {
  std::lock_guard<std::mutex> g(data_mu_);
  // Checking and adding under one lock keeps two builds of the same label from both succeeding.
  if (auto free = windows_.check_free(spec.label); !free) return free;
  windows_.add(spec.label, HeadlessWindow{spec, spec.visible, false, spec.visible});
  record_.window_ops.push_back("build " + spec.label);
  return {};
}

// Takes no lock itself; the caller must hold data_mu_.
bool HeadlessApp::failing(std::string_view label) const {
  for (const auto& l : failing_windows_)
    if (l == label) return true;
  return false;
}

// `change` runs with data_mu_ held, so it must not call methods that lock it. The record is
// written last, so a missing or failing window leaves no entry.
expected<void, std::string> HeadlessApp::window_op(std::string_view verb, std::string_view label,
                                                   const std::function<void(HeadlessWindow&)>& change) {
  std::lock_guard<std::mutex> g(data_mu_);
  auto w = windows_.get(label);
  if (!w) return unexpected(w.error());
  if (failing(label)) return unexpected("window operation failed");
  change(**w);
  record_.window_ops.push_back(std::string(verb) + " " + std::string(label));
  return {};
}

expected<void, std::string> HeadlessApp::show_window(std::string_view label) {
  return window_op("show", label, [](HeadlessWindow& w) { w.visible = true; });
}

expected<void, std::string> HeadlessApp::hide_window(std::string_view label) {
  // Hiding also drops the focus, and a later show brings back only the visible flag.
  return window_op("hide", label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

expected<void, std::string> HeadlessApp::unminimize_window(std::string_view label) {
  return window_op("unminimize", label, [](HeadlessWindow& w) { w.minimized = false; });
}

expected<void, std::string> HeadlessApp::focus_window(std::string_view label) {
  return window_op("focus", label, [](HeadlessWindow& w) { w.focused = true; });
}

// Makes the same checks as window_op without going through it, so a query leaves no entry in
// window_ops.
expected<bool, std::string> HeadlessApp::is_window_visible(std::string_view label) {
  std::lock_guard<std::mutex> g(data_mu_);
  auto w = windows_.get(label);
  if (!w) return unexpected(w.error());
  if (failing(label)) return unexpected("window operation failed");
  return (*w)->visible;
}

// close_window calls this before the callbacks are asked, so "close main" is recorded even when
// the close is then prevented.
void HeadlessApp::close_asked(std::string_view label) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.window_ops.push_back("close " + std::string(label));
}

void HeadlessApp::end_window(const std::string& label) {
  bool last;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    if (!windows_.erase(label)) return;
    // Read under the same lock as the erase, so of two windows ending together only one is
    // reported as the last.
    last = windows_.empty();
  }
  window_destroyed(label, last);
}

void HeadlessApp::show_message_box(MessageBox box, std::function<void()> on_dismiss) {
  std::function<void(const MessageBox&)> sink;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    record_.message_boxes.push_back(box);
    sink = box_sink_;
    if (!sink) {
      // A box without a callback still gets an empty-bodied entry, so each waiting box takes one
      // dismiss_message_box call.
      pending_boxes_.push_back(on_dismiss ? std::move(on_dismiss) : [] {});
      return;
    }
  }
  sink(box);
  if (!on_dismiss) return;
  // The press of its button arrives through the loop, as on the desktop;
  // once the loop has ended it is answered here.
  if (queue_.push(std::move(on_dismiss)) != TaskQueue::Pushed::Closed) return;
  on_dismiss();
}

// Boxes already waiting are not passed to the sink and still need dismiss_message_box. An empty
// sink makes later boxes wait again.
void HeadlessApp::answer_message_boxes(std::function<void(const MessageBox&)> sink) {
  std::lock_guard<std::mutex> g(data_mu_);
  box_sink_ = std::move(sink);
}

bool HeadlessApp::dismiss_message_box() {
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    if (pending_boxes_.empty()) return false;
    cb = std::move(pending_boxes_.front());
    pending_boxes_.pop_front();
  }
  // Called after the lock is released, because on the loop thread the callback runs right here.
  run_on_main(std::move(cb));
  return true;
}

// One tray is kept: a second call replaces it, and the former id no longer matches in
// set_tray_menu or has_tray.
expected<void, std::string> HeadlessApp::add_tray(TraySpec spec) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.tray = std::move(spec);
  return {};
}

void HeadlessApp::click_tray_item(const std::string& id) { tray_item_chosen(id); }

expected<void, std::string> HeadlessApp::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  std::lock_guard<std::mutex> g(data_mu_);
  if (!record_.tray || record_.tray->id != id) return unexpected("tray icon not found: " + std::string(id));
  record_.tray->menu = std::move(menu);
  return {};
}

bool HeadlessApp::has_tray(std::string_view id) {
  std::lock_guard<std::mutex> g(data_mu_);
  return record_.tray && record_.tray->id == id;
}

void HeadlessApp::tray_icon_event(TrayIconEvent ev) { tray_icon_pointed(ev); }

// Stands for the user's act, so it is neither recorded in window_ops nor stopped by
// fail_window_ops.
bool HeadlessApp::minimize_window(const std::string& label) {
  std::lock_guard<std::mutex> g(data_mu_);
  HeadlessWindow* w = windows_.find(label);
  if (!w) return false;
  w->minimized = true;
  w->focused = false;
  return true;
}

// The window is gone when this returns, but from another thread the Destroyed event follows later
// through the loop.
bool HeadlessApp::destroy_window(const std::string& label) {
  bool last;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    if (!windows_.erase(label)) return false;
    last = windows_.empty();
  }
  run_on_main([this, label, last] { window_destroyed(label, last); });
  return true;
}

void HeadlessApp::fail_window_ops(const std::string& label, bool fail) {
  std::lock_guard<std::mutex> g(data_mu_);
  // Erased first, so repeated calls leave at most one entry. Failing lasts until it is switched
  // off.
  std::erase(failing_windows_, label);
  if (fail) failing_windows_.push_back(label);
}

void HeadlessApp::second_instance(std::vector<std::string> args) { started_again(std::move(args)); }

expected<void, std::string> HeadlessApp::notify(std::string_view title, std::string_view body) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.notifications.emplace_back(std::string(title), std::string(body));
  return {};
}

// Nothing is launched; addresses and paths share record_.opened in call order.
expected<void, std::string> HeadlessApp::open_url(std::string_view url) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.opened.emplace_back(url);
  return {};
}

expected<void, std::string> HeadlessApp::open_path(std::string_view path) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.opened.emplace_back(path);
  return {};
}

expected<std::string, std::string> HeadlessApp::resource_dir() { return executable_dir(); }

// The result is a copy, as in windows(), so later changes do not show in it.
HeadlessApp::Record HeadlessApp::record() {
  std::lock_guard<std::mutex> g(data_mu_);
  return record_;
}

std::map<std::string, HeadlessWindow> HeadlessApp::windows() {
  std::lock_guard<std::mutex> g(data_mu_);
  return {windows_.all().begin(), windows_.all().end()};
}

}  // namespace velmora::shell::platform
