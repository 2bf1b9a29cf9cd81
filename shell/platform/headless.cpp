#include "shell/platform/headless.hpp"

#include <future>

#include "shell/models/json/json_writer.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

namespace {
std::string no_window(std::string_view label) { return "window not found: " + std::string(label); }
}  // namespace

HeadlessApp::HeadlessApp() {
  // The main window exists from the start, as the framework builds it from
  // the application's configuration.
  WindowSpec main;
  main.label = "main";
  main.path = "index.html";
  main.title = "Velmora";
  windows_["main"] = HeadlessWindow{main, true, false, true};
}

HeadlessApp::~HeadlessApp() = default;

void HeadlessApp::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stop_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

int HeadlessApp::run(std::function<void(App&)> setup) {
  {
    std::lock_guard<std::mutex> g(mu_);
    loop_thread_ = std::this_thread::get_id();
  }
  if (setup) setup(*this);
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  fire_run_event(ready);
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) break;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;
    l.lock();
    if (stop_) break;
  }
  queue_.clear();
  return exit_code_;
}

void HeadlessApp::run_on_main(std::function<void()> fn) {
  bool here;
  {
    std::lock_guard<std::mutex> g(mu_);
    here = loop_thread_ == std::this_thread::get_id();
  }
  if (here) fn();
  else post(std::move(fn));
}

void HeadlessApp::on_run_event(std::function<void(App&, RunEvent&)> cb) {
  std::lock_guard<std::mutex> g(data_mu_);
  run_cbs_.push_back(std::move(cb));
}

void HeadlessApp::fire_run_event(RunEvent& ev) {
  std::vector<std::function<void(App&, RunEvent&)>> cbs;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    cbs = run_cbs_;
  }
  for (auto& cb : cbs) cb(*this, ev);
}

void HeadlessApp::exit(int code) {
  run_on_main([this, code] {
    {
      std::lock_guard<std::mutex> g(data_mu_);
      if (exit_fired_) return;
      exit_fired_ = true;
      record_.exit_code = code;
    }
    RunEvent req;
    req.kind = RunEvent::Kind::ExitRequested;
    req.code = code;
    fire_run_event(req);  // an explicit exit cannot be prevented
    RunEvent done;
    done.kind = RunEvent::Kind::Exit;
    done.code = code;
    fire_run_event(done);
    std::lock_guard<std::mutex> g(mu_);
    exit_code_ = code;
    stop_ = true;
    cv_.notify_all();
  });
}

void HeadlessApp::restart() {
  {
    std::lock_guard<std::mutex> g(data_mu_);
    record_.restart_requested = true;
  }
  exit(0);
}

void HeadlessApp::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard<std::mutex> g(data_mu_);
  handler_ = std::move(handler);
}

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
  InvokeHandler h;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    h = handler_;
  }
  bool handled = h && h(inv);
  if (!handled) inv.reply.reject(json::quote(unknown_command_text(inv.command)));
}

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
  return windows_.count(std::string(label)) > 0;
}

expected<void, std::string> HeadlessApp::build_window(const WindowSpec& spec) {
  std::lock_guard<std::mutex> g(data_mu_);
  if (windows_.count(spec.label)) return unexpected("a window with label `" + spec.label + "` already exists");
  windows_[spec.label] = HeadlessWindow{spec, spec.visible, false, spec.visible};
  record_.window_ops.push_back("build " + spec.label);
  return {};
}

#define VELMORA_WINDOW_OP(name, verb, body)                                   \
  expected<void, std::string> HeadlessApp::name(std::string_view label) {     \
    std::lock_guard<std::mutex> g(data_mu_);                                  \
    auto it = windows_.find(std::string(label));                              \
    if (it == windows_.end()) return unexpected(no_window(label));            \
    HeadlessWindow& w = it->second;                                           \
    if (failing(label)) return unexpected("window operation failed");         \
    body;                                                                     \
    record_.window_ops.push_back(std::string(verb " ") + std::string(label)); \
    return {};                                                                \
  }

bool HeadlessApp::failing(std::string_view label) const {
  for (const auto& l : failing_windows_)
    if (l == label) return true;
  return false;
}

VELMORA_WINDOW_OP(show_window, "show", w.visible = true)
VELMORA_WINDOW_OP(hide_window, "hide", w.visible = false; w.focused = false)
VELMORA_WINDOW_OP(unminimize_window, "unminimize", w.minimized = false)
VELMORA_WINDOW_OP(focus_window, "focus", w.focused = true)
#undef VELMORA_WINDOW_OP

expected<bool, std::string> HeadlessApp::is_window_visible(std::string_view label) {
  std::lock_guard<std::mutex> g(data_mu_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return unexpected(no_window(label));
  if (failing(label)) return unexpected("window operation failed");
  return it->second.visible;
}

expected<void, std::string> HeadlessApp::close_window(std::string_view label) {
  std::string l(label);
  {
    std::lock_guard<std::mutex> g(data_mu_);
    if (!windows_.count(l)) return unexpected(no_window(label));
    record_.window_ops.push_back("close " + l);
  }
  run_on_main([this, l] {
    std::vector<std::function<void(App&, WindowEvent&)>> cbs;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      cbs = window_cbs_;
    }
    WindowEvent ev;
    ev.label = l;
    ev.kind = WindowEvent::Kind::CloseRequested;
    for (auto& cb : cbs) cb(*this, ev);
    if (ev.close_prevented) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      windows_.erase(l);
      last = windows_.empty();
    }
    WindowEvent gone;
    gone.label = l;
    gone.kind = WindowEvent::Kind::Destroyed;
    for (auto& cb : cbs) cb(*this, gone);
    if (last) {
      RunEvent req;
      req.kind = RunEvent::Kind::ExitRequested;
      fire_run_event(req);
      if (!req.exit_prevented) exit(0);
    }
  });
  return {};
}

void HeadlessApp::on_window_event(std::function<void(App&, WindowEvent&)> cb) {
  std::lock_guard<std::mutex> g(data_mu_);
  window_cbs_.push_back(std::move(cb));
}

void HeadlessApp::show_message_box(MessageBox box, std::function<void()> on_dismiss) {
  std::function<void(const MessageBox&)> sink;
  {
    std::lock_guard<std::mutex> g(data_mu_);
    record_.message_boxes.push_back(box);
    sink = box_sink_;
    if (!sink) {
      pending_boxes_.push_back(on_dismiss ? std::move(on_dismiss) : [] {});
      return;
    }
  }
  sink(box);
  if (!on_dismiss) return;
  // The press of its button arrives through the loop, as on the desktop;
  // once the loop has ended it is answered here.
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!stop_) {
      queue_.push_back(std::move(on_dismiss));
      cv_.notify_one();
      return;
    }
  }
  on_dismiss();
}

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
  run_on_main(std::move(cb));
  return true;
}

expected<void, std::string> HeadlessApp::create_tray(TraySpec spec,
                                                     std::function<void(App&, std::string_view)> on_menu) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.tray = std::move(spec);
  tray_cb_ = std::move(on_menu);
  return {};
}

void HeadlessApp::click_tray_item(const std::string& id) {
  run_on_main([this, id] {
    std::function<void(App&, std::string_view)> cb;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      cb = tray_cb_;
    }
    if (cb) cb(*this, id);
  });
}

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

void HeadlessApp::on_tray_icon_event(std::function<void(App&, const TrayIconEvent&)> cb) {
  std::lock_guard<std::mutex> g(data_mu_);
  tray_icon_cb_ = std::move(cb);
}

void HeadlessApp::tray_icon_event(TrayIconEvent ev) {
  run_on_main([this, ev] {
    std::function<void(App&, const TrayIconEvent&)> cb;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      cb = tray_icon_cb_;
    }
    if (cb) cb(*this, ev);
  });
}

bool HeadlessApp::minimize_window(const std::string& label) {
  std::lock_guard<std::mutex> g(data_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = true;
  it->second.focused = false;
  return true;
}

bool HeadlessApp::destroy_window(const std::string& label) {
  {
    std::lock_guard<std::mutex> g(data_mu_);
    if (!windows_.erase(label)) return false;
  }
  run_on_main([this, label] {
    std::vector<std::function<void(App&, WindowEvent&)>> cbs;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      cbs = window_cbs_;
    }
    WindowEvent gone;
    gone.label = label;
    gone.kind = WindowEvent::Kind::Destroyed;
    for (auto& cb : cbs) cb(*this, gone);
  });
  return true;
}

void HeadlessApp::fail_window_ops(const std::string& label, bool fail) {
  std::lock_guard<std::mutex> g(data_mu_);
  std::erase(failing_windows_, label);
  if (fail) failing_windows_.push_back(label);
}

void HeadlessApp::on_second_instance(std::function<void(App&, std::vector<std::string>)> cb) {
  std::lock_guard<std::mutex> g(data_mu_);
  second_cb_ = std::move(cb);
}

void HeadlessApp::second_instance(std::vector<std::string> args) {
  run_on_main([this, args = std::move(args)]() mutable {
    std::function<void(App&, std::vector<std::string>)> cb;
    {
      std::lock_guard<std::mutex> g(data_mu_);
      cb = second_cb_;
    }
    if (cb) cb(*this, std::move(args));
  });
}

expected<void, std::string> HeadlessApp::notify(std::string_view title, std::string_view body) {
  std::lock_guard<std::mutex> g(data_mu_);
  record_.notifications.emplace_back(std::string(title), std::string(body));
  return {};
}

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

HeadlessApp::Record HeadlessApp::record() {
  std::lock_guard<std::mutex> g(data_mu_);
  return record_;
}

std::map<std::string, HeadlessWindow> HeadlessApp::windows() {
  std::lock_guard<std::mutex> g(data_mu_);
  return windows_;
}

}  // namespace velmora::shell::platform
