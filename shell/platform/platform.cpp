/*
 * Holds what the backends share: finding the program path for the autostart entry, JSON stores on
 * disk, the startup trace and the routing of events to callbacks. A backend supplies the loop, the
 * windows and the tray, and calls back into App when something happens there. App copies the
 * callbacks under subs_mu_ and calls them after releasing it, so a callback may register others or
 * ask for an exit. The end of the last window leads to an exit request, which callbacks can
 * prevent.
 */
#include "shell/platform/platform.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "shell/models/json/json_writer.hpp"
#include "shell/models/json/record.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/env.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

namespace {

// Empty when no config directory is known; callers test for that before using the path.
std::string autostart_file() {
  std::string config = xdg_config_home().value_or(std::string());
  return config.empty() ? config : config + "/autostart/velmora.desktop";
}

constexpr const char* kNoHome = "无法定位用户主目录";

// Compares device and inode, so a symbolic link and its target count as the same file. A path that
// cannot be read gives false.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The first executable file named `name` on `path_env`, as execvp finds it.
std::string on_path(std::string_view name, std::string_view path_env, const std::string& cwd) {
  // The `<=` lets an empty last entry count: in "/bin:" the second round starts at 5, the size,
  // and yields an empty name, which stands for the working directory.
  for (std::size_t start = 0; start <= path_env.size();) {
    std::size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string dir(path_env.substr(start, end - start));
    std::string candidate = (dir.empty() ? cwd : dir) + "/" + std::string(name);
    struct stat st {};
    // Directories pass the X_OK test as well, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

// Has no lock, so it is to be set before other threads read it.
std::string& noted_program() {
  static std::string program;
  return program;
}

}  // namespace

// Keeps the path the user started, such as a link on PATH, as long as it leads to the same file as
// `self`; otherwise `self` wins. With cwd "/opt", "./bin/velmora" becomes "/opt/bin/velmora"
// before that comparison.
std::string resolve_started_program(std::string_view argv0, std::string_view path_env, const std::string& cwd,
                                    const std::string& self) {
  if (argv0.empty()) return self;
  std::string found;
  if (argv0.find('/') == std::string_view::npos) found = on_path(argv0, path_env, cwd);
  else if (argv0.front() == '/') found = std::string(argv0);
  else found = (std::filesystem::path(cwd) / argv0).lexically_normal().string();
  return !found.empty() && same_file(found, self) ? found : self;
}

// Depends on the working directory and PATH as they were at the start, so call it before either
// changes.
void note_started_as(const char* argv0) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  noted_program() = resolve_started_program(argv0 ? argv0 : "", env_value("PATH").value_or(""), cwd,
                                            executable_dir() + "/velmora");
}

std::string started_program() { return noted_program().empty() ? executable_dir() + "/velmora" : noted_program(); }

bool tracing_startup() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  static const bool on = env_switch("VELMORA_TRACE_STARTUP");
  return on;
}

void trace_startup(std::string_view point) {
  if (!tracing_startup()) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12000 + 345 = 12345.
  diag("[startup] {} {}", point, static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// A missing file is an empty store, not an error. A file that cannot be read or parsed is an error
// and leaves data_ as it was.
expected<void, std::string> Store::load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    std::lock_guard<std::mutex> g(mu_);
    data_ = nlohmann::json::object();
    return {};
  }
  auto text = read_file(path_);
  if (!text) return unexpected(fmt::format("read {}: {}", path_, text.error()));
  auto v = json::read_text<nlohmann::json>(*text);
  if (!v) return unexpected(fmt::format("parse {}: {}", path_, v.error()));
  // The other methods look values up by key, which needs an object; an array here would make set
  // throw.
  if (!v->is_object()) return unexpected(fmt::format("parse {}: not a JSON object", path_));
  std::lock_guard<std::mutex> g(mu_);
  data_ = std::move(*v);
  return {};
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

// Changes memory only, as erase does; the file stays as it is until save().
void Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard<std::mutex> g(mu_);
  data_[key] = std::move(value);
}

void Store::erase(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  data_.erase(key);
}

expected<void, std::string> Store::save() const {
  std::string text;
  {
    // The text is built under the lock and written after it, so get and set do not wait for the
    // disk.
    std::lock_guard<std::mutex> g(mu_);
    json::Writer(text).value(data_);
  }
  auto dir = std::filesystem::path(path_).parent_path().string();
  if (auto made = make_dirs(dir, 0700); !made) return unexpected(made.error());
  return write_file_atomic(path_, text, 0600);
}

std::string App::app_data_dir() const {
  std::string data = xdg_data_home().value_or(std::string());
  return data.empty() ? data : data + "/com.velmora.app";
}

expected<std::shared_ptr<Store>, std::string> App::store(const std::string& file_name) {
  // Keeps the file directly inside the data directory: a slash is refused, and the leading dot
  // rule also rules out "..".
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name.starts_with('.'))
    return unexpected(fmt::format("invalid store name: {}", file_name));
  if (app_data_dir().empty()) return unexpected(std::string(kNoHome));
  // Held across the load, so two callers asking for the same name share one Store. A failed load
  // is not kept, and the next call tries again.
  std::lock_guard<std::mutex> g(store_mu_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second;
  auto s = std::make_shared<Store>(app_data_dir() + "/" + file_name);
  if (auto loaded = s->load(); !loaded) return unexpected(loaded.error());
  stores_[file_name] = s;
  return s;
}

expected<void, std::string> App::set_autostart(bool enabled) {
  std::string path = autostart_file();
  if (path.empty()) return unexpected(std::string(kNoHome));
  if (!enabled) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so switching autostart off twice
    // succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return unexpected(ec.message());
    return {};
  }
  std::string exe = started_program();
  // The quotes around the path keep one with spaces together as a single argument.
  std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"{}\"\nX-GNOME-Autostart-enabled=true\n", exe);
  if (auto made = make_dirs(std::filesystem::path(path).parent_path().string(), 0700); !made)
    return unexpected(made.error());
  return write_file_atomic(path, entry, 0644);
}

// Goes by the file's existence alone; its content is not read.
bool App::autostart_enabled() const {
  if (autostart_file().empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(autostart_file(), ec);
}

// On the loop thread fn has finished when this returns; elsewhere it is only queued. Callers must
// not hold a lock that fn takes.
void App::run_on_main(std::function<void()> fn) {
  if (on_loop_thread()) fn();
  else post(std::move(fn));
}

void App::on_run_event(std::function<void(App&, RunEvent&)> cb) {
  std::lock_guard<std::mutex> g(subs_mu_);
  run_cbs_.push_back(std::move(cb));
}

// One handler is kept and a later call replaces it, whereas run and window callbacks add up.
void App::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard<std::mutex> g(subs_mu_);
  handler_ = std::move(handler);
}

void App::on_window_event(std::function<void(App&, WindowEvent&)> cb) {
  std::lock_guard<std::mutex> g(subs_mu_);
  window_cbs_.push_back(std::move(cb));
}

void App::on_tray_icon_event(std::function<void(App&, const TrayIconEvent&)> cb) {
  std::lock_guard<std::mutex> g(subs_mu_);
  tray_icon_cb_ = std::move(cb);
}

void App::on_second_instance(std::function<void(App&, std::vector<std::string>)> cb) {
  std::lock_guard<std::mutex> g(subs_mu_);
  second_cb_ = std::move(cb);
}

expected<void, std::string> App::create_tray(TraySpec spec, std::function<void(App&, std::string_view)> on_menu) {
  {
    std::lock_guard<std::mutex> g(subs_mu_);
    // Stored before the tray is added, so that even the first click finds it.
    tray_cb_ = std::move(on_menu);
  }
  return add_tray(std::move(spec));
}

// Success means the request was taken, not that the window closed. The work is posted even from
// the loop thread, so the caller returns first, and the label is copied because the view may be
// gone by then.
expected<void, std::string> App::close_window(std::string_view label) {
  std::string l(label);
  if (!has_window(l)) return unexpected(window_not_found_text(label));
  close_asked(l);
  post([this, l] {
    // The window may have ended while this was queued, so it is looked up again before the
    // callbacks are asked.
    if (has_window(l) && !close_prevented(l)) end_window(l);
  });
  return {};
}

// The base version waits for nothing: it ignores the delay and runs fn on the calling thread
// before returning.
void App::after_main_page_loaded(std::chrono::milliseconds, std::function<void()> fn) { fn(); }

void App::start_up(const std::function<void(App&)>& setup) {
  trace_startup("setup began");
  // Runs before Ready is fired, so callbacks registered in setup receive that event.
  if (setup) setup(*this);
  trace_startup("setup done");
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  fire_run_event(ready);
}

void App::deliver(Invocation& inv) {
  InvokeHandler h;
  {
    std::lock_guard<std::mutex> g(subs_mu_);
    h = handler_;
  }
  bool handled = h && h(inv);
  // A handler that returns false must leave the reply unanswered, since it is rejected here. The
  // text is quoted because replies carry JSON.
  if (!handled) inv.reply.reject(json::quote(unknown_command_text(inv.command)));
}

void App::fire_run_event(RunEvent& ev) {
  std::vector<std::function<void(App&, RunEvent&)>> cbs;
  {
    std::lock_guard<std::mutex> g(subs_mu_);
    cbs = run_cbs_;
  }
  // The callbacks share one event object, so a flag set by one is seen by those after it and by
  // the caller.
  for (auto& cb : cbs) cb(*this, ev);
}

void App::fire_window_event(WindowEvent& ev) {
  std::vector<std::function<void(App&, WindowEvent&)>> cbs;
  {
    std::lock_guard<std::mutex> g(subs_mu_);
    cbs = window_cbs_;
  }
  for (auto& cb : cbs) cb(*this, ev);
}

bool App::close_prevented(const std::string& label) {
  WindowEvent ev;
  ev.label = label;
  ev.kind = WindowEvent::Kind::CloseRequested;
  fire_window_event(ev);
  return ev.close_prevented;
}

void App::window_destroyed(const std::string& label, bool last) {
  WindowEvent ev;
  ev.label = label;
  ev.kind = WindowEvent::Kind::Destroyed;
  fire_window_event(ev);
  // Once an exit has begun, the last window's end must not ask for another.
  if (!last || exit_begun()) return;
  // This request can be prevented. If it is not, exit(0) follows, and a backend that calls
  // fire_exit_events there sends ExitRequested a second time, with the code.
  RunEvent req;
  req.kind = RunEvent::Kind::ExitRequested;
  fire_run_event(req);
  if (!req.exit_prevented) exit(0);
}

// Tests and sets under one lock, so exactly one caller gets true even when several threads exit
// together.
bool App::claim_exit() {
  std::lock_guard<std::mutex> g(subs_mu_);
  if (exit_begun_) return false;
  exit_begun_ = true;
  return true;
}

bool App::exit_begun() const {
  std::lock_guard<std::mutex> g(subs_mu_);
  return exit_begun_;
}

// The exit is already decided, so exit_prevented is not looked at here; Exit follows in any case.
void App::fire_exit_events(int code) {
  RunEvent req;
  req.kind = RunEvent::Kind::ExitRequested;
  req.code = code;
  fire_run_event(req);
  RunEvent done;
  done.kind = RunEvent::Kind::Exit;
  done.code = code;
  fire_run_event(done);
}

void App::tray_item_chosen(std::string id) {
  run_on_main([this, id = std::move(id)] {
    std::function<void(App&, std::string_view)> cb;
    {
      std::lock_guard<std::mutex> g(subs_mu_);
      // Read when the click is handled, not when it is queued, so a callback replaced in between
      // is the one called.
      cb = tray_cb_;
    }
    if (cb) cb(*this, id);
  });
}

void App::tray_icon_pointed(TrayIconEvent ev) {
  run_on_main([this, ev] {
    std::function<void(App&, const TrayIconEvent&)> cb;
    {
      std::lock_guard<std::mutex> g(subs_mu_);
      cb = tray_icon_cb_;
    }
    if (cb) cb(*this, ev);
  });
}

void App::started_again(std::vector<std::string> args) {
  // mutable allows the arguments to be moved out to the callback, which is fine as the function
  // runs once.
  run_on_main([this, args = std::move(args)]() mutable {
    std::function<void(App&, std::vector<std::string>)> cb;
    {
      std::lock_guard<std::mutex> g(subs_mu_);
      cb = second_cb_;
    }
    if (cb) cb(*this, std::move(args));
  });
}

// Does not return: abort ends the process after the type is logged.
void App::missing_state(const char* type) {
  diag("managed state looked up before registration: {}", type);
  std::abort();
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

std::string window_not_found_text(std::string_view label) { return "window not found: " + std::string(label); }

std::string window_exists_text(std::string_view label) {
  return "a window with label `" + std::string(label) + "` already exists";
}

}  // namespace velmora::shell::platform
