#pragma once
// The desktop framework as the shell uses it: an application with managed
// state, windows by label, named invocations from the pages (one answer
// each), events to every window, message boxes with a dismissal callback, a
// tray with a menu, single instance, key-value store files, autostart,
// notifications, an opener, exit and restart, and the resource directory.
// Backends: headless (tests, scripting) and gtk (the desktop).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/common/expected.hpp"

namespace velmora::shell::platform {

// What a page sent with an invocation: normally a JSON object of arguments,
// or raw bytes.
struct InvokePayload {
  bool is_raw = false;
  nlohmann::json json = nlohmann::json::object();
  std::string raw;
};

// The means of answering one invocation; used at most once (later answers
// are ignored). Answers are JSON texts.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& o) noexcept : sink_(std::move(o.sink_)), done_(o.done_) { o.done_ = true; }
  Reply& operator=(Reply&& o) noexcept {
    sink_ = std::move(o.sink_);
    done_ = o.done_;
    o.done_ = true;
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  void reject(std::string json_text) { answer(false, std::move(json_text)); }
  bool answered() const { return done_ || !sink_; }

 private:
  void answer(bool ok, std::string text) {
    if (done_ || !sink_) return;
    done_ = true;
    auto sink = std::move(sink_);
    sink(ok, std::move(text));
  }
  Sink sink_;
  bool done_ = false;
};

struct Invocation {
  std::string command;
  InvokePayload payload;
  std::string window;  // label of the window whose page invoked
  Reply reply;
};

struct WindowSpec {
  std::string label;
  std::string path;  // page path inside the carried interface
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool center = true;
  bool visible = true;
  // The smallest inner size the user may give it, in logical pixels.
  std::optional<double> min_width = std::nullopt;
  std::optional<double> min_height = std::nullopt;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  std::string label;
  Kind kind = Kind::CloseRequested;
  // Only for CloseRequested: keeps the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

struct RunEvent {
  // ExitRequested may be prevented; Exit arrives once, before the
  // framework's own clean-up (and before a restart).
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::optional<int> code;
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

struct MessageBox {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string text;
  Kind kind = Kind::Info;
  std::string button;  // the one custom button label
};

// A menu entry: an item, a submenu (children) or a separator.
struct TrayMenuItem {
  std::string id;
  std::string label;
  std::vector<TrayMenuItem> children;
  bool separator = false;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  // The image: width x height RGBA pixels, row by row.
  std::string icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::vector<TrayMenuItem> menu;
};

// A pointer event on the tray icon (where the desktop reports them).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  bool released = true;  // button state of a Click
};

// A key-value store file (a JSON object); changes reach the disk on save().
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Reads the file; a missing file gives an empty store.
  expected<void, std::string> load();
  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  void erase(const std::string& key);
  // Writes the whole store atomically.
  expected<void, std::string> save() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mu_;
  nlohmann::json data_ = nlohmann::json::object();
};

// The program as the user started it: `argv0` made absolute against `cwd`,
// or looked up on `path_env` when it has no slash, as long as that names the
// program file `self` (a link to it included); otherwise `self`.
std::string resolve_started_program(std::string_view argv0, std::string_view path_env, const std::string& cwd,
                                    const std::string& self);
// Records how this process was started (main, before any thread starts).
void note_started_as(const char* argv0);
// The program noted by note_started_as; the shell's program file when none was.
std::string started_program();

// With VELMORA_TRACE_STARTUP on, one line on standard error for a point of
// the start: "[startup] <point> <unix ms>" (the desktop benchmark reads
// them). Off, it costs one test of a flag read once.
void trace_startup(std::string_view point);
bool tracing_startup();

// Windows by label, each with what its backend keeps of it. The backend
// guards the table (with a lock, or by touching it on its loop thread only).
template <class W>
class WindowTable {
 public:
  W* find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }
  // The window, or the framework's text for a label it does not know.
  expected<W*, std::string> get(std::string_view label);
  // Fails when the label is taken; a backend asks before it makes the window.
  expected<void, std::string> check_free(std::string_view label) const;
  void add(std::string label, W window) { windows_.insert_or_assign(std::move(label), std::move(window)); }
  // False when there was no such window.
  bool erase(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    windows_.erase(it);
    return true;
  }
  bool empty() const { return windows_.empty(); }
  const std::map<std::string, W, std::less<>>& all() const { return windows_; }

 private:
  std::map<std::string, W, std::less<>> windows_;
};

// The front of the framework: what the backends share is kept here (the
// subscribers, the window bookkeeping around close requests and the exit),
// over the protected hooks that each backend implements.
class App {
 public:
  using InvokeHandler = std::function<bool(Invocation&)>;
  virtual ~App() = default;

  // ---- managed state, looked up by type --------------------------------
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> g(state_mu_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  // A lookup before registration is a programming error: the process stops.
  template <class T>
  T& state() {
    std::lock_guard<std::mutex> g(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) missing_state(typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }

  // The registered value, or null when none is.
  template <class T>
  T* find_state() {
    std::lock_guard<std::mutex> g(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // ---- event loop ------------------------------------------------------
  // Runs the loop; `setup` runs at its first turn. Returns the exit code.
  virtual int run(std::function<void(App&)> setup) = 0;
  // Runs `fn` now on the loop's thread, or queues it there from any other.
  void run_on_main(std::function<void()> fn);
  void on_run_event(std::function<void(App&, RunEvent&)> cb);
  // Runs `fn` on the loop's thread once the main window's page has loaded,
  // or after `limit` if it has not by then, so that work the page does not
  // wait for stays off its road to the first paint. A backend without pages
  // runs it at once.
  virtual void after_main_page_loaded(std::chrono::milliseconds limit, std::function<void()> fn);
  // Requests the exit: ExitRequested, then Exit, then the loop ends.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;

  // ---- invocations and events -----------------------------------------
  // The handler returns false for a command it does not know; the framework
  // then rejects the call with its own text naming the command.
  void set_invoke_handler(InvokeHandler handler);
  // Emits to every window; the payload is a JSON text.
  virtual expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;

  // ---- windows by label ------------------------------------------------
  virtual bool has_window(std::string_view label) = 0;
  virtual expected<void, std::string> build_window(const WindowSpec& spec) = 0;
  virtual expected<void, std::string> show_window(std::string_view label) = 0;
  virtual expected<void, std::string> hide_window(std::string_view label) = 0;
  virtual expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual expected<bool, std::string> is_window_visible(std::string_view label) = 0;
  // Asks the window to close at a later turn of the loop: CloseRequested
  // reaches the window-event callbacks, and unless one keeps the window it
  // is destroyed.
  expected<void, std::string> close_window(std::string_view label);
  void on_window_event(std::function<void(App&, WindowEvent&)> cb);

  // ---- dialogs, tray, desktop services ---------------------------------
  // Shown without blocking; `on_dismiss` runs once when it is closed.
  virtual void show_message_box(MessageBox box, std::function<void()> on_dismiss) = 0;
  expected<void, std::string> create_tray(TraySpec spec, std::function<void(App&, std::string_view item)> on_menu);
  // Replaces the menu of a created tray icon.
  virtual expected<void, std::string> set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  void on_tray_icon_event(std::function<void(App&, const TrayIconEvent&)> cb);
  // Called in the running instance when the program is started again.
  void on_second_instance(std::function<void(App&, std::vector<std::string> args)> cb);
  virtual expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
  virtual expected<void, std::string> open_url(std::string_view url) = 0;
  virtual expected<void, std::string> open_path(std::string_view path) = 0;
  virtual expected<std::string, std::string> resource_dir() = 0;

  // ---- shared by the backends -----------------------------------------
  // The application data directory of the store files.
  std::string app_data_dir() const;
  // One Store per file name, loaded on first use.
  expected<std::shared_ptr<Store>, std::string> store(const std::string& file_name);
  // Start with the desktop session (an XDG autostart entry that runs
  // started_program()).
  expected<void, std::string> set_autostart(bool enabled);
  bool autostart_enabled() const;

 protected:
  // ---- hooks each backend implements -----------------------------------
  // True on the thread that runs the loop.
  virtual bool on_loop_thread() const = 0;
  // Queues `fn` for a later turn of the loop.
  virtual void post(std::function<void()> fn) = 0;
  // Destroys the window without a close request; the backend reports it
  // gone with window_destroyed. Called on the loop's thread.
  virtual void end_window(const std::string& label) = 0;
  // Makes the tray icon; the menu's callback is kept already.
  virtual expected<void, std::string> add_tray(TraySpec spec) = 0;
  // close_window found the window (before its close request is queued).
  virtual void close_asked(std::string_view /*label*/) {}

  // ---- for the backends ------------------------------------------------
  // The set-up hook, then Ready: the loop's first turn.
  void start_up(const std::function<void(App&)>& setup);
  // Hands an invocation to the handler; an unknown command is rejected
  // with the framework's text.
  void deliver(Invocation& inv);
  void fire_run_event(RunEvent& ev);
  void fire_window_event(WindowEvent& ev);
  // CloseRequested to the callbacks: true when one keeps the window open.
  bool close_prevented(const std::string& label);
  // Destroyed to the callbacks; when the last window has gone and no exit
  // has begun, ExitRequested, and the exit unless it is prevented.
  void window_destroyed(const std::string& label, bool last);
  // Marks the exit as begun: false when it had begun already.
  bool claim_exit();
  bool exit_begun() const;
  // ExitRequested (an explicit exit cannot be prevented), then Exit.
  void fire_exit_events(int code);
  // On the loop's thread: the tray menu's callback with the chosen item,
  // the tray icon's callback, the second-instance callback.
  void tray_item_chosen(std::string id);
  void tray_icon_pointed(TrayIconEvent ev);
  void started_again(std::vector<std::string> args);

 private:
  [[noreturn]] static void missing_state(const char* type);
  std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::mutex store_mu_;
  std::map<std::string, std::shared_ptr<Store>> stores_;

  mutable std::mutex subs_mu_;
  InvokeHandler handler_;
  std::vector<std::function<void(App&, WindowEvent&)>> window_cbs_;
  std::vector<std::function<void(App&, RunEvent&)>> run_cbs_;
  std::function<void(App&, std::string_view)> tray_cb_;
  std::function<void(App&, const TrayIconEvent&)> tray_icon_cb_;
  std::function<void(App&, std::vector<std::string>)> second_cb_;
  bool exit_begun_ = false;
};

// The framework's failure texts for a window label it does not know and for
// one that is taken.
std::string window_not_found_text(std::string_view label);
std::string window_exists_text(std::string_view label);

template <class W>
expected<W*, std::string> WindowTable<W>::get(std::string_view label) {
  if (W* w = find(label)) return w;
  return unexpected(window_not_found_text(label));
}

template <class W>
expected<void, std::string> WindowTable<W>::check_free(std::string_view label) const {
  if (windows_.find(label) != windows_.end()) return unexpected(window_exists_text(label));
  return {};
}

// The framework's failure text for a command it does not know.
std::string unknown_command_text(std::string_view command);

}  // namespace velmora::shell::platform
