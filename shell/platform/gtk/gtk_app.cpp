#include "shell/platform/gtk/gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/models/json_writer.hpp"
#include "shell/platform/gtk/byte_range.hpp"
#include "shell/platform/gtk/navigation.hpp"
#include "shell/server/diag.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/random.hpp"

namespace velmora::shell::platform {

namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kAssetScheme = "velmora-asset";
constexpr const char* kPageOrigin = "velmora://app/";
constexpr const char* kPageOriginName = "velmora://app";  // as a page's Origin names it
// The most of a file answered in memory for one byte range.
constexpr std::uint64_t kMaxSlice = 8u << 20;
constexpr const char* kHandler = "velmora";

// The page-side bridge, injected into the top frame of our own pages only.
// The nonce stays in the closure: a frame of another origin cannot send.
std::string bridge_script(const std::string& nonce) {
  return R"JS((function () {
  if (window.velmora) return;
  const nonce = ")JS" + nonce + R"JS(";
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(m));
  const toBase64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      const m = { nonce, id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) m.raw = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) m.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else m.args = args === undefined ? {} : args;
      try { post(m); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  }
  Object.defineProperty(window, "__velmora_ipc", { value: Object.freeze({
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const h of Array.from(set)) {
        try { h({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  }) });
  Object.defineProperty(window, "velmora", { value: Object.freeze({ invoke, listen }) });
  document.addEventListener("DOMContentLoaded", () => post({ nonce, ready: true }));
})();)JS";
}

std::string mime_of(const std::string& path) {
  static const std::map<std::string, std::string> known = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},    {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},     {".mp4", "video/mp4"},
      {".webm", "video/webm"},      {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  auto ext = std::filesystem::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = known.find(ext);
  return it == known.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void finish_error(WebKitURISchemeRequest* req, int code, const std::string& text) {
  GError* err = g_error_new_literal(G_IO_ERROR, code == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED,
                                    text.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void finish_bytes(WebKitURISchemeRequest* req, std::string body, const std::string& mime, bool with_csp) {
  auto* heap = new std::string(std::move(body));
  std::size_t size = heap->size();
  // The stream owns the text from here on.
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (with_csp) soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  // The headers replace the response's own: the type goes in them too.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

std::int64_t realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

std::string content_security_policy() {
  return "default-src 'self'; "
         "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* "
         "velmora-asset:; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' http://127.0.0.1:*; "
         "img-src 'self' velmora-asset: http://127.0.0.1:* data: blob: http: https:; "
         "media-src 'self' velmora-asset: data: blob: http: https:; "
         "frame-src 'self' http://127.0.0.1:*";
}

struct GtkWin {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct GtkApp::Impl {
  GtkApp* self = nullptr;
  GtkConfig config;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  std::string nonce;
  bool loop_running = false;
  bool exit_fired = false;
  int exit_code = 0;
  bool automation_view_taken = false;

  std::mutex mu;
  InvokeHandler handler;
  std::vector<std::function<void(App&, WindowEvent&)>> window_cbs;
  std::vector<std::function<void(App&, RunEvent&)>> run_cbs;
  std::function<void(App&, std::string_view)> tray_cb;
  std::function<void(App&, const TrayIconEvent&)> tray_icon_cb;
  std::function<void(App&, std::vector<std::string>)> second_cb;
  std::unique_ptr<SingleInstance> instance;

  // Touched on the main thread only.
  std::map<std::string, GtkWin> windows;
  AppIndicator* tray = nullptr;
  bool tray_shown = false;  // an indicator host shows our icon
  std::string tray_id;
  GtkWidget* tray_menu = nullptr;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Runs on the main thread and waits for the result.
  template <class F>
  auto sync(F&& f) -> decltype(f()) {
    if (on_main_thread() || !loop_running) return f();
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    auto fut = promise->get_future();
    post([promise, fn = std::forward<F>(f)]() mutable { promise->set_value(fn()); });
    return fut.get();
  }

  GtkWin* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : &it->second;
  }

  void fire_run(RunEvent& ev) {
    std::vector<std::function<void(App&, RunEvent&)>> cbs;
    {
      std::lock_guard<std::mutex> g(mu);
      cbs = run_cbs;
    }
    for (auto& cb : cbs) cb(*self, ev);
  }

  void fire_window(WindowEvent& ev) {
    std::vector<std::function<void(App&, WindowEvent&)>> cbs;
    {
      std::lock_guard<std::mutex> g(mu);
      cbs = window_cbs;
    }
    for (auto& cb : cbs) cb(*self, ev);
  }

  // A close request: true when it was prevented.
  bool request_close(const std::string& label) {
    WindowEvent ev;
    ev.label = label;
    ev.kind = WindowEvent::Kind::CloseRequested;
    fire_window(ev);
    return ev.close_prevented;
  }

  void destroyed(const std::string& label) {
    if (!windows.erase(label)) return;
    WindowEvent ev;
    ev.label = label;
    ev.kind = WindowEvent::Kind::Destroyed;
    fire_window(ev);
    if (windows.empty() && !exit_fired) {
      RunEvent req;
      req.kind = RunEvent::Kind::ExitRequested;
      fire_run(req);
      if (!req.exit_prevented) self->exit(0);
    }
  }

  void do_exit(int code) {
    if (exit_fired) return;
    exit_fired = true;
    exit_code = code;
    RunEvent req;
    req.kind = RunEvent::Kind::ExitRequested;
    req.code = code;
    fire_run(req);
    RunEvent done;
    done.kind = RunEvent::Kind::Exit;
    done.code = code;
    fire_run(done);
    if (loop_running) gtk_main_quit();
  }

  void eval(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  std::string label_of(WebKitWebView* view) {
    for (auto& [l, w] : windows)
      if (w.view == view) return l;
    return {};
  }

  void on_message(WebKitWebView* view, const std::string& text) {
    std::string label = label_of(view);
    const char* uri = webkit_web_view_get_uri(view);
    if (label.empty() || !uri || !std::string_view(uri).starts_with(kPageOrigin)) return;
    auto m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_object() || m.value("nonce", std::string()) != nonce) return;
    if (m.contains("ready")) {
      if (config.trace_startup)
        diag("[startup] {} DOMContentLoaded {}", label, static_cast<long long>(realtime_ms()));
      return;
    }
    auto id = m.find("id");
    auto cmd = m.find("cmd");
    if (id == m.end() || !id->is_number_integer() || cmd == m.end() || !cmd->is_string()) return;
    Invocation inv;
    inv.command = cmd->get<std::string>();
    inv.window = label;
    if (auto raw = m.find("raw"); raw != m.end() && raw->is_string()) {
      inv.payload.is_raw = true;
      auto bytes = base64_decode(raw->get<std::string>());
      if (bytes) inv.payload.raw = std::move(*bytes);
    } else if (auto args = m.find("args"); args != m.end()) {
      inv.payload.json = *args;
    }
    long long call_id = id->get<long long>();
    inv.reply = Reply([this, label, call_id](bool ok, std::string value) {
      std::string script =
          fmt::format("window.__velmora_ipc && window.__velmora_ipc.reply({}, {}, {});", call_id, ok, value);
      post([this, label, script = std::move(script)] {
        if (GtkWin* w = find(label)) eval(w->view, script);
      });
    });
    InvokeHandler h;
    {
      std::lock_guard<std::mutex> g(mu);
      h = handler;
    }
    bool handled = h && h(inv);
    if (!handled) inv.reply.reject(json::quote(unknown_command_text(inv.command)));
  }

  void serve_page(WebKitURISchemeRequest* req) {
    std::string path = webkit_uri_scheme_request_get_path(req);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) return finish_error(req, 404, "unknown host");
    std::string rel = percent_decode(path);
    if (rel.empty() || rel == "/") rel = "/index.html";
    if (!config.ui_resource.empty()) {
      // Resource paths have no "." or ".." segments: such a path is simply not found.
      GBytes* data = g_resources_lookup_data((config.ui_resource + rel).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
      if (!data) return finish_error(req, 404, "not found: " + rel);
      gsize size = 0;
      const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
      std::string body(bytes ? bytes : "", size);
      g_bytes_unref(data);
      return finish_bytes(req, std::move(body), mime_of(rel), true);
    }
    auto root = real_path(config.ui_dir);
    auto file = real_path(config.ui_dir + rel);
    // An address without a file of its own (article-editor/42, create-video)
    // is a page of the single-page interface: index.html, the address kept.
    if (!file) file = real_path(config.ui_dir + "/index.html");
    if (!root || !file || !within(*file, *root)) return finish_error(req, 404, "not found: " + rel);
    auto body = read_file(*file);
    if (!body) return finish_error(req, 404, body.error());
    finish_bytes(req, std::move(*body), mime_of(*file), true);
  }

  // Local files for the pages, only below the two asset directories, after
  // symbolic links are resolved.
  void serve_asset(WebKitURISchemeRequest* req) {
    std::string path = percent_decode(webkit_uri_scheme_request_get_path(req));
    auto file = real_path(path);
    bool allowed = false;
    // Without a home there is no asset scope.
    auto home = home_dir();
    if (file && home) {
      for (const auto& d : {*home + "/.Velmora/thumb-video", *home + "/.Velmora/editor-assets"}) {
        auto dir = real_path(d);
        if (dir && within(*file, *dir)) allowed = true;
      }
    }
    if (!allowed) return finish_error(req, 403, "path outside the asset scope");
    stream_asset(req, *file);
  }

  // The file is streamed (videos are large), a byte range is answered with
  // 206, and the app's own pages may read it with fetch().
  void stream_asset(WebKitURISchemeRequest* req, const std::string& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    GError* err = nullptr;
    GFileInputStream* in = g_file_read(f, nullptr, &err);
    GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &err) : nullptr;
    g_object_unref(f);
    if (!info) {
      std::string why = err ? err->message : "read failed";
      if (err) g_error_free(err);
      if (in) g_object_unref(in);
      return finish_error(req, 404, why);
    }
    auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));
    g_object_unref(info);

    std::optional<std::string_view> range_header;
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(req);
    const char* range_text = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
    if (range_text) range_header = range_text;
    RangeAnswer answer = answer_range(range_header, size);

    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string mime = mime_of(path);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOriginName);
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");

    GInputStream* body = G_INPUT_STREAM(in);
    gint64 length = static_cast<gint64>(size);
    int status = 200;
    if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
      status = 416;
      soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
      g_object_unref(in);
      body = g_memory_input_stream_new();
      length = 0;
    } else if (answer.kind == RangeAnswer::Kind::Partial) {
      status = 206;
      ByteRange r = answer.range;
      if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(r.first), G_SEEK_SET, nullptr, &err)) {
        std::string why = err ? err->message : "seek failed";
        if (err) g_error_free(err);
        g_object_unref(in);
        soup_message_headers_unref(headers);
        return finish_error(req, 404, why);
      }
      if (r.last + 1 < size) {
        // A part short of the end is read here (at most kMaxSlice) so that
        // no byte past it is sent.
        r.last = std::min(r.last, r.first + kMaxSlice - 1);
        auto* bytes = g_input_stream_read_bytes(G_INPUT_STREAM(in), r.length(), nullptr, &err);
        g_object_unref(in);
        if (!bytes) {
          std::string why = err ? err->message : "read failed";
          if (err) g_error_free(err);
          soup_message_headers_unref(headers);
          return finish_error(req, 404, why);
        }
        r.last = r.first + g_bytes_get_size(bytes) - 1;
        body = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
      }
      length = static_cast<gint64>(r.length());
      soup_message_headers_append(headers, "Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size).c_str());
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status),
                                          std::string(http_reason_phrase(status)).c_str());
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(body);
  }

  WebKitWebView* new_view(const std::string& label, bool automated) {
    WebKitUserContentManager* ucm = make_content(label);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              ucm, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    return view;
  }

  // The views stay on the carried pages. Only what a person does opens a
  // page outside, in the system's handler: a left click (no Meta or Alt) on
  // a link that asks for a new window, or a Ctrl- or Shift-click on a link.
  // Frames, script navigations and every other way away are ignored.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const guint mods = webkit_navigation_action_get_modifiers(action);
    NavigationRequest r;
    r.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationRequest::Kind::NewWindow
                                                                    : NavigationRequest::Kind::Navigation;
    r.uri = uri;
    r.user_gesture = webkit_navigation_action_is_user_gesture(action);
    r.link_clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    r.mouse_button = webkit_navigation_action_get_mouse_button(action);
    r.ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    r.meta_or_alt = (mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0;
    r.automation = config.automation;
    auto verdict = decide_navigation(r);
    if (verdict == NavigationVerdict::Load) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (verdict == NavigationVerdict::OpenExternally) (void)self->open_url(uri);
    return TRUE;
  }

  expected<void, std::string> build(const WindowSpec& spec) {
    if (find(spec.label)) return unexpected("a window with label `" + spec.label + "` already exists");
    GtkWin w;
    w.label = spec.label;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_window_set_resizable(GTK_WINDOW(w.window), spec.resizable);
    if (spec.min_width && spec.min_height) {
      GdkGeometry geom{};
      geom.min_width = static_cast<int>(*spec.min_width);
      geom.min_height = static_cast<int>(*spec.min_height);
      gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    if (spec.center) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    w.view = new_view(spec.label, config.automation && spec.label == "main");
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    auto* label_copy = g_strdup(spec.label.c_str());
    g_object_set_data_full(G_OBJECT(w.window), "velmora-label", label_copy, g_free);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                       auto* impl = static_cast<Impl*>(p);
                       std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "velmora-label"));
                       return impl->request_close(label) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(w.window, "destroy", G_CALLBACK(+[](GtkWidget* win, gpointer p) {
                       auto* impl = static_cast<Impl*>(p);
                       impl->destroyed(static_cast<const char*>(g_object_get_data(G_OBJECT(win), "velmora-label")));
                     }),
                     this);
    // A page (or an automation session) asking to close: a close request.
    g_signal_connect(w.view, "close", G_CALLBACK(+[](WebKitWebView* view, gpointer p) {
                       auto* impl = static_cast<Impl*>(p);
                       std::string label = impl->label_of(view);
                       if (label.empty()) return;
                       if (!impl->request_close(label))
                         if (GtkWin* win = impl->find(label)) gtk_widget_destroy(win->window);
                     }),
                     this);
    g_signal_connect(w.view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer p) -> gboolean { return static_cast<Impl*>(p)->decide(d, t); }),
                     this);
    std::string url = std::string(kPageOrigin) + (spec.path.empty() ? "index.html" : spec.path);
    webkit_web_view_load_uri(w.view, url.c_str());
    gtk_widget_show(GTK_WIDGET(w.view));
    if (spec.visible) gtk_widget_show(w.window);
    windows[spec.label] = w;
    return {};
  }

  void setup_web() {
    context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context, kScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<Impl*>(p)->serve_page(r); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        context, kAssetScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<Impl*>(p)->serve_asset(r); },
        this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);
    nonce = hex_encode(random_bytes(16));
    if (config.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "velmora");
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                            auto* impl = static_cast<Impl*>(q);
                                            GtkWin* w = impl->find("main");
                                            if (!w || impl->automation_view_taken) return nullptr;
                                            impl->automation_view_taken = true;
                                            gtk_widget_show(w->window);
                                            return w->view;
                                          }),
                                          p);
                       }),
                       this);
    }
  }

  // One content manager per view, so that a message names its sender.
  struct Sender {
    Impl* impl;
    std::string label;
  };
  WebKitUserContentManager* make_content(const std::string& label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const gchar* allow[] = {"velmora://app/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(nonce).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
    g_signal_connect_data(ucm, "script-message-received::velmora",
                          G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
                            auto* sender = static_cast<Sender*>(p);
                            JSCValue* v = webkit_javascript_result_get_js_value(r);
                            if (!jsc_value_is_string(v)) return;
                            gchar* text = jsc_value_to_string(v);
                            std::string t = text ? text : "";
                            g_free(text);
                            if (GtkWin* w = sender->impl->find(sender->label)) sender->impl->on_message(w->view, t);
                          }),
                          new Sender{this, label},
                          [](gpointer p, GClosure*) { delete static_cast<Sender*>(p); }, GConnectFlags(0));
    return ucm;
  }
};

GtkApp::GtkApp(GtkConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
  impl_->main_thread = std::this_thread::get_id();
}

GtkApp::~GtkApp() = default;

void GtkApp::attach_instance(std::unique_ptr<SingleInstance> instance) {
  impl_->instance = std::move(instance);
  impl_->instance->serve([this](std::vector<std::string> args, std::string) {
    run_on_main([this, args = std::move(args)]() mutable {
      std::function<void(App&, std::vector<std::string>)> cb;
      {
        std::lock_guard<std::mutex> g(impl_->mu);
        cb = impl_->second_cb;
      }
      if (cb) cb(*this, std::move(args));
    });
  });
}

int GtkApp::run(std::function<void(App&)> setup) {
  impl_->main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    diag("velmora: cannot open a display");
    return 1;
  }
  impl_->setup_web();
  if (auto built = impl_->build(impl_->config.main_window); !built) {
    diag("velmora: {}", built.error());
    return 1;
  }
  // The set-up hook at the loop's first turn, before any other event.
  auto* hook = new std::function<void()>([this, setup = std::move(setup)] {
    if (setup) setup(*this);
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    impl_->fire_run(ready);
  });
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      hook, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // Console signals end the shell as an exit does, services stopped.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->do_exit(0);
          return G_SOURCE_CONTINUE;
        },
        impl_.get());
  impl_->loop_running = true;
  if (!impl_->exit_fired) gtk_main();
  impl_->loop_running = false;
  impl_->instance.reset();
  return impl_->exit_code;
}

void GtkApp::run_on_main(std::function<void()> fn) {
  if (impl_->on_main_thread()) fn();
  else impl_->post(std::move(fn));
}

void GtkApp::on_run_event(std::function<void(App&, RunEvent&)> cb) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->run_cbs.push_back(std::move(cb));
}

void GtkApp::exit(int code) {
  impl_->post([this, code] { impl_->do_exit(code); });
}

void GtkApp::restart() {
  std::string exe = executable_dir() + "/velmora";
  impl_->post([this, exe] {
    impl_->do_exit(0);
    // The new process waits for this one's instance lock to go.
    impl_->instance.reset();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close_range(3, ~0U, 0);  // the new shell opens what it needs itself
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  });
}

void GtkApp::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->handler = std::move(handler);
}

expected<void, std::string> GtkApp::emit(std::string_view event, std::string payload_json) {
  std::string script = fmt::format("window.__velmora_ipc && window.__velmora_ipc.event({}, {});",
                                   json::quote(event), payload_json);
  impl_->post([this, script = std::move(script)] {
    for (auto& [label, w] : impl_->windows) impl_->eval(w.view, script);
  });
  return {};
}

bool GtkApp::has_window(std::string_view label) {
  return impl_->sync([&] { return impl_->find(label) != nullptr; });
}

expected<void, std::string> GtkApp::build_window(const WindowSpec& spec) {
  return impl_->sync([&] { return impl_->build(spec); });
}

namespace {
std::string no_window(std::string_view label) { return "window not found: " + std::string(label); }
bool iconified(GtkWidget* window) {
  GdkWindow* g = gtk_widget_get_window(window);
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
}  // namespace

#define VELMORA_GTK_WINDOW_OP(name, body)                                  \
  expected<void, std::string> GtkApp::name(std::string_view label) {      \
    return impl_->sync([&]() -> expected<void, std::string> {             \
      GtkWin* w = impl_->find(label);                                      \
      if (!w) return unexpected(no_window(label));                         \
      body;                                                                \
      return {};                                                           \
    });                                                                    \
  }

// Showing and focusing leave a minimised window minimised (presenting would
// un-minimise it); un-minimising is an operation of its own.
VELMORA_GTK_WINDOW_OP(show_window, gtk_widget_show(w->window); if (!iconified(w->window)) gtk_window_present(GTK_WINDOW(w->window)))
// With no tray indicator shown nothing could bring a hidden window back:
// it is minimised instead.
VELMORA_GTK_WINDOW_OP(hide_window, if (impl_->tray_shown) gtk_widget_hide(w->window); else gtk_window_iconify(GTK_WINDOW(w->window)))
VELMORA_GTK_WINDOW_OP(unminimize_window, gtk_window_deiconify(GTK_WINDOW(w->window)))
VELMORA_GTK_WINDOW_OP(focus_window, if (!iconified(w->window)) gtk_window_present(GTK_WINDOW(w->window)))
#undef VELMORA_GTK_WINDOW_OP

expected<bool, std::string> GtkApp::is_window_visible(std::string_view label) {
  return impl_->sync([&]() -> expected<bool, std::string> {
    GtkWin* w = impl_->find(label);
    if (!w) return unexpected(no_window(label));
    return gtk_widget_get_visible(w->window) != FALSE;
  });
}

expected<void, std::string> GtkApp::close_window(std::string_view label) {
  std::string l(label);
  if (!has_window(l)) return unexpected(no_window(label));
  impl_->post([this, l] {
    if (!impl_->find(l) || impl_->request_close(l)) return;
    if (GtkWin* w = impl_->find(l)) gtk_widget_destroy(w->window);
  });
  return {};
}

void GtkApp::on_window_event(std::function<void(App&, WindowEvent&)> cb) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->window_cbs.push_back(std::move(cb));
}

void GtkApp::show_message_box(MessageBox box, std::function<void()> on_dismiss) {
  impl_->post([box = std::move(box), on_dismiss = std::move(on_dismiss)]() mutable {
    GtkMessageType type = box.kind == MessageBox::Kind::Error     ? GTK_MESSAGE_ERROR
                          : box.kind == MessageBox::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                  : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                            box.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), box.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", box.text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), box.button.empty() ? "OK" : box.button.c_str(), GTK_RESPONSE_OK);
    auto* cb = new std::function<void()>(on_dismiss ? std::move(on_dismiss) : [] {});
    // Button or window close: the dismissal runs once, then the box goes.
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer p) {
          auto* f = static_cast<std::function<void()>*>(p);
          auto fn = std::move(*f);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (fn) fn();
        }),
        cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    gtk_widget_show_all(dlg);
  });
}

namespace {

struct MenuCtx {
  GtkApp* app;
  std::function<void(App&, std::string_view)>* cb;
};

GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, GtkApp::Impl* impl);

}  // namespace

static void on_menu_item(GtkMenuItem* item, gpointer p) {
  auto* impl = static_cast<GtkApp::Impl*>(p);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
  std::function<void(App&, std::string_view)> cb;
  {
    std::lock_guard<std::mutex> g(impl->mu);
    cb = impl->tray_cb;
  }
  if (cb && id) cb(*impl->self, id);
}

namespace {
GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, GtkApp::Impl* impl) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : items) {
    GtkWidget* w;
    if (it.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(it.label.c_str());
      gtk_widget_set_sensitive(w, it.enabled);
      if (!it.children.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(it.children, impl));
      } else {
        g_object_set_data_full(G_OBJECT(w), "velmora-id", g_strdup(it.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
expected<void, std::string> GtkApp::create_tray(TraySpec spec,
                                                std::function<void(App&, std::string_view)> on_menu) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->tray_cb = std::move(on_menu);
  }
  return impl_->sync([&]() -> expected<void, std::string> {
    if (!impl_->tray_id.empty()) return unexpected("a tray icon exists already");
    std::string dir = instance_dir() + "/icons";
    if (auto made = make_dirs(dir, 0700); !made) return unexpected(made.error());
    std::string icon = "velmora-tray";
    if (spec.icon_width > 0 && spec.icon_height > 0 &&
        spec.icon_rgba.size() == static_cast<std::size_t>(spec.icon_width * spec.icon_height * 4)) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(spec.icon_rgba.data()),
                                               GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width, spec.icon_height,
                                               spec.icon_width * 4, nullptr, nullptr);
      GError* err = nullptr;
      gboolean saved = gdk_pixbuf_save(pb, (dir + "/" + icon + ".png").c_str(), "png", &err, nullptr);
      g_object_unref(pb);
      if (!saved) {
        std::string why = err ? err->message : "save failed";
        if (err) g_error_free(err);
        return unexpected("tray icon image: " + why);
      }
    }
    impl_->tray_id = spec.id;
    // The indicator lives on the session bus; without one there is nothing
    // to show it (and its fallback path is not used), so the menu is kept
    // without an icon.
    GError* bus_err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err);
    if (!bus) {
      diag("[tray] 没有会话总线，托盘图标不显示: {}", bus_err ? bus_err->message : "");
      if (bus_err) g_error_free(bus_err);
      return {};
    }
    // Without a status-notifier host on the bus the indicator is not shown.
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean has_host = FALSE;
    if (owner) {
      g_variant_get(owner, "(b)", &has_host);
      g_variant_unref(owner);
    }
    g_object_unref(bus);
    if (!has_host) diag("[tray] 没有状态通知宿主，托盘图标不显示");
    AppIndicator* ind =
        app_indicator_new_with_path(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                    dir.c_str());
    if (!ind) return unexpected(std::string("tray icon could not be created"));
    app_indicator_set_title(ind, "Velmora");
    GtkWidget* menu = build_menu(spec.menu, impl_.get());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = ind;
    impl_->tray_shown = has_host;
    impl_->tray_id = spec.id;
    impl_->tray_menu = menu;
    return {};
  });
}

expected<void, std::string> GtkApp::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  return impl_->sync([&]() -> expected<void, std::string> {
    if (impl_->tray_id.empty() || impl_->tray_id != id)
      return unexpected("tray icon not found: " + std::string(id));
    if (!impl_->tray) return {};
    GtkWidget* m = build_menu(menu, impl_.get());
    app_indicator_set_menu(impl_->tray, GTK_MENU(m));
    impl_->tray_menu = m;
    return {};
  });
}
#pragma GCC diagnostic pop

bool GtkApp::has_tray(std::string_view id) {
  return impl_->sync([&] { return !impl_->tray_id.empty() && impl_->tray_id == id; });
}

// The appindicator reports no pointer events on the icon; the handler is
// kept for desktops that do.
void GtkApp::on_tray_icon_event(std::function<void(App&, const TrayIconEvent&)> cb) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->tray_icon_cb = std::move(cb);
}

void GtkApp::on_second_instance(std::function<void(App&, std::vector<std::string>)> cb) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->second_cb = std::move(cb);
}

expected<void, std::string> GtkApp::notify(std::string_view title, std::string_view body) {
  static std::once_flag once;
  std::call_once(once, [] { notify_init("Velmora"); });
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
