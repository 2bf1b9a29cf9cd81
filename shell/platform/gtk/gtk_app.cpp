/*
 * Runs the GTK main loop and the desktop services around it. run() opens the display, prepares the
 * web context, builds the main window and then loops until do_exit() ends it; exit(), restart()
 * and the console signals all go through that one function. Work for the loop is queued as
 * heap-held closures in GLib sources, which lets other threads hand it over without touching the
 * shared state themselves.
 */
#include "shell/platform/gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "shell/platform/gtk/gtk_app_impl.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/random.hpp"

namespace velmora::shell::platform {

namespace {

// Runs `fn` once at a turn of the main loop when nothing of a higher
// priority waits.
void add_idle(int priority, std::function<void()> fn) {
  // The source owns this copy: GLib calls the destroy function when the source is removed, so the
  // closure is freed after its one run, or unrun if the source goes first.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` once after `ms` milliseconds.
void add_timeout(guint ms, std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace

// Queues even when called on the main thread, so `fn` does not run inside its caller.
void GtkApp::Impl::post(std::function<void()> fn) { add_idle(G_PRIORITY_DEFAULT, std::move(fn)); }

void GtkApp::Impl::do_exit(int code) {
  if (!self->claim_exit()) return;
  exit_code = code;
  self->fire_exit_events(code);
  // Before the loop starts there is no gtk_main to quit; run() then checks exit_begun() and skips
  // the loop.
  if (loop_running) gtk_main_quit();
}

void GtkApp::Impl::menu_item_chosen(std::string id) { self->tray_item_chosen(std::move(id)); }

GtkApp::GtkApp(GtkConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
  impl_->main_thread = std::this_thread::get_id();
}

GtkApp::~GtkApp() = default;

bool GtkApp::on_loop_thread() const { return impl_->on_main_thread(); }

void GtkApp::post(std::function<void()> fn) { impl_->post(std::move(fn)); }

void GtkApp::attach_instance(std::unique_ptr<SingleInstance> instance) {
  impl_->instance = std::move(instance);
  impl_->instance->serve([this](std::vector<std::string> args, std::string) { started_again(std::move(args)); });
}

int GtkApp::run(std::function<void(App&)> setup) {
  impl_->main_thread = std::this_thread::get_id();
  // Unlike gtk_init, this returns on failure instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    diag("velmora: cannot open a display");
    return 1;
  }
  trace_startup("display opened");
  choose_page_painting();
  impl_->context = webkit_web_context_new();
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl_->register_schemes();
  // Needed before a view is made, because make_content writes the nonce into the bridge script; 16
  // bytes give 32 hex digits.
  impl_->nonce = hex_encode(random_bytes(16));
  if (impl_->config.automation) impl_->allow_automation();
  if (auto built = impl_->build(impl_->config.main_window); !built) {
    diag("velmora: {}", built.error());
    return 1;
  }
  // The set-up hook at the loop's first turn, before any other event.
  add_idle(G_PRIORITY_HIGH, [this, setup = std::move(setup)] { start_up(setup); });
  // Console signals end the shell as an exit does, services stopped.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->do_exit(0);
          // Keeps the handler installed: removing it would bring back the signal's default action,
          // and a second Ctrl+C could kill the process while it is still shutting down.
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
  impl_->loop_running = true;
  if (!exit_begun()) gtk_main();
  impl_->loop_running = false;
  impl_->instance.reset();
  return impl_->exit_code;
}

void GtkApp::Impl::main_page_done() {
  main_page_loaded = true;
  // The list is moved out first, so a function that registers another one does not disturb the
  // loop, and a later call finds nothing left to run.
  auto waiting = std::move(after_main_page);
  after_main_page.clear();
  for (auto& fn : waiting) fn();
}

void GtkApp::after_main_page_loaded(std::chrono::milliseconds limit, std::function<void()> fn) {
  impl_->post([this, limit, fn = std::move(fn)]() mutable {
    if (impl_->main_page_loaded) return fn();
    impl_->after_main_page.push_back(std::move(fn));
    // Each waiting call sets its own timer, and the first to fire releases the whole list: of two
    // registered together with 2000 and 5000 ms, both run at 2000 ms if the page has not loaded.
    add_timeout(static_cast<guint>(limit.count()), [this] { impl_->main_page_done(); });
  });
}

void GtkApp::exit(int code) {
  impl_->post([this, code] { impl_->do_exit(code); });
}

void GtkApp::restart() {
  std::string exe = executable_dir() + "/velmora";
  impl_->post([this, exe] {
    // This only tells the loop to quit; the rest of the closure still runs before gtk_main
    // returns.
    impl_->do_exit(0);
    // The new process waits for this one's instance lock to go.
    impl_->instance.reset();
    // The path was built before the fork, so the child has no string to allocate while other
    // threads' locks may be held.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close_range(3, ~0U, 0);  // the new shell opens what it needs itself
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  });
}

expected<void, std::string> GtkApp::notify(std::string_view title, std::string_view body) {
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Velmora"); });
  // A string_view need not end in a null, so temporary strings supply one; they live until the
  // call returns.
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* err = nullptr;
  gboolean ok = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!ok) {
    std::string why = err ? err->message : "notification failed";
    if (err) g_error_free(err);
    return unexpected(why);
  }
  return {};
}

expected<void, std::string> GtkApp::open_url(std::string_view url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &err)) {
    std::string why = err ? err->message : "open failed";
    if (err) g_error_free(err);
    return unexpected(why);
  }
  return {};
}

expected<void, std::string> GtkApp::open_path(std::string_view path) {
  GFile* f = g_file_new_for_path(std::string(path).c_str());
  gchar* uri = g_file_get_uri(f);
  auto r = open_url(uri);
  g_free(uri);
  g_object_unref(f);
  return r;
}

expected<std::string, std::string> GtkApp::resource_dir() { return executable_dir(); }

}  // namespace velmora::shell::platform
