// The windows of the GTK backend: a top-level window per label holding a web
// view of a carried page, the navigation policy of the views, and the
// window operations.
#include "shell/platform/gtk/gtk_app_impl.hpp"
#include "shell/platform/gtk/navigation.hpp"

namespace velmora::shell::platform {

namespace {

// Builds the windows, each with a web view, and keeps them in windows under their label, which is
// the key for every operation. build creates a window and connects its signals, and decide rules
// on where its view may navigate. A close request first asks close_prevented; only the destroy
// signal removes the entry, through destroyed, which then reports whether any window is left. The
// public methods other than end_window reach this state through sync.
WebKitWebView* new_view(GtkApp::Impl& impl, const std::string& label, bool automated) {
  WebKitUserContentManager* ucm = impl.make_content(label);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  return view;
}

// The views stay on the carried pages. Only what a person does opens a
// page outside, in the system's handler: a left click (no Meta or Alt) on
// a link that asks for a new window, or a Ctrl- or Shift-click on a link.
// Frames, script navigations and every other way away are ignored.
gboolean decide(GtkApp::Impl& impl, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // FALSE leaves the decision to WebKit. It must be returned before the cast below, which fits
  // only the navigation and new-window kinds.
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
  r.automation = impl.config.automation;
  // This function only gathers the facts; the rule itself is in decide_navigation, which needs no
  // WebKit object.
  auto verdict = decide_navigation(r);
  if (verdict == NavigationVerdict::Load) return FALSE;
  // Returning TRUE tells WebKit that the decision has been made here, so it has to be made before
  // that. The outcome of open_url is dropped: the view stays where it is either way.
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenExternally) (void)impl.self->open_url(uri);
  return TRUE;
}

}  // namespace

expected<void, std::string> GtkApp::Impl::build(const WindowSpec& spec) {
  // Checked before any widget is made, so a label already in use leaves nothing to undo.
  if (auto free = windows.check_free(spec.label); !free) return free;
  GtkWin w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.window), static_cast<int>(spec.width), static_cast<int>(spec.height));
  gtk_window_set_resizable(GTK_WINDOW(w.window), spec.resizable);
  // The minimum applies only when both sides are given; a width or a height alone is ignored.
  if (spec.min_width && spec.min_height) {
    GdkGeometry geom{};
    geom.min_width = static_cast<int>(*spec.min_width);
    geom.min_height = static_cast<int>(*spec.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geom, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
  // WebKit accepts for an automation session only a view created with this property, and it can't
  // be set later. allow_automation hands out the view of "main", so that is the one marked.
  w.view = new_view(*this, spec.label, config.automation && spec.label == "main");
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  // The window owns this copy and frees it, so the handlers for delete and destroy can read the
  // label without going through windows.
  auto* label_copy = g_strdup(spec.label.c_str());
  g_object_set_data_full(G_OBJECT(w.window), "velmora-label", label_copy, g_free);
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                     auto* impl = static_cast<Impl*>(p);
                     std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(win), "velmora-label"));
                     // TRUE stops GTK from destroying the window. FALSE lets the default go on,
                     // which ends in the destroy handler below.
                     return impl->self->close_prevented(label) ? TRUE : FALSE;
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
                     // Destroying a window from code emits no delete-event, so close_prevented has
                     // to be asked here before end_window.
                     if (!impl->self->close_prevented(label)) impl->self->end_window(label);
                   }),
                   this);
  g_signal_connect(w.view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                  gpointer p) -> gboolean { return decide(*static_cast<Impl*>(p), d, t); }),
                   this);
  // The path is appended as it is, with no separator added.
  std::string url = std::string(kPageOrigin) + (spec.path.empty() ? "index.html" : spec.path);
  webkit_web_view_load_uri(w.view, url.c_str());
  trace_startup(spec.label + " page requested");
  // The main page's first load ending (loaded or failed) releases what
  // waits for it.
  g_signal_connect(w.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer p) {
                     // The earlier stages, started and redirected, are of no interest. A failed
                     // load also ends with finished, so what waits for the main page isn't left
                     // waiting.
                     if (ev != WEBKIT_LOAD_COMMITTED && ev != WEBKIT_LOAD_FINISHED) return;
                     auto* impl = static_cast<Impl*>(p);
                     std::string label = impl->label_of(view);
                     trace_startup(label + (ev == WEBKIT_LOAD_COMMITTED ? " load committed" : " load finished"));
                     if (ev == WEBKIT_LOAD_FINISHED && label == "main" && !impl->main_page_loaded)
                       impl->main_page_done();
                   }),
                   this);
  // The view is shown even in a hidden window, because show_window later shows only the window
  // itself and not its children. A hidden window loads its page all the same.
  gtk_widget_show(GTK_WIDGET(w.view));
  if (spec.visible) gtk_widget_show(w.window);
  // label_of finds a view only after this, so the handlers above that use it get an empty label if
  // they fire earlier.
  windows.add(spec.label, w);
  return {};
}

// The context must allow automation before a session can start. Each session that starts gets an
// application name and a handler that supplies its view.
void GtkApp::Impl::allow_automation() {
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
                                        GtkWin* w = impl->windows.find("main");
                                        // The session doesn't get a view of its own but the
                                        // existing one of "main", and only once: without that
                                        // window, or on a second request, the answer is null.
                                        if (!w || impl->automation_view_taken) return nullptr;
                                        impl->automation_view_taken = true;
                                        // Shown even if the window was built hidden, since the
                                        // session is about to work in it.
                                        gtk_widget_show(w->window);
                                        return w->view;
                                      }),
                                      p);
                   }),
                   this);
}

// Compares pointers over all windows. An empty string means that the view belongs to no window in
// the list, so callers must allow for it.
std::string GtkApp::Impl::label_of(WebKitWebView* view) {
  for (auto& [l, w] : windows.all())
    if (w.view == view) return l;
  return {};
}

void GtkApp::Impl::destroyed(const std::string& label) {
  // A label no longer in the list ends here, so window_destroyed is called only for an entry that
  // was really removed. The removal comes before windows.empty(), which is therefore true when the
  // last window goes.
  if (!windows.erase(label)) return;
  self->window_destroyed(label, windows.empty());
}

bool GtkApp::has_window(std::string_view label) {
  return impl_->sync([&] { return impl_->windows.find(label) != nullptr; });
}

expected<void, std::string> GtkApp::build_window(const WindowSpec& spec) {
  return impl_->sync([&] { return impl_->build(spec); });
}

// Asks nobody whether closing is allowed; that is up to the caller. The entry is removed by the
// destroy signal during the call, so w must not be used after it. An unknown label does nothing.
// There is no sync here, so the call must come from the thread that runs GTK.
void GtkApp::end_window(const std::string& label) {
  if (GtkWin* w = impl_->windows.find(label)) gtk_widget_destroy(w->window);
}

namespace {
bool iconified(GtkWidget* window) {
  // The GdkWindow is null until the window is realized, so one never shown counts as not
  // minimised.
  GdkWindow* g = gtk_widget_get_window(window);
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
}  // namespace

// Defines a method that looks the window up under sync, returns the lookup's error for an unknown
// label and otherwise runs body with w set. The body is pasted in as text, so a comma outside
// parentheses would split it into two arguments; its last semicolon comes from the macro.
#define VELMORA_GTK_WINDOW_OP(name, body)                            \
  expected<void, std::string> GtkApp::name(std::string_view label) { \
    return impl_->sync([&]() -> expected<void, std::string> {        \
      auto found = impl_->windows.get(label);                        \
      if (!found) return unexpected(found.error());                  \
      GtkWin* w = *found;                                            \
      body;                                                          \
      return {};                                                     \
    });                                                              \
  }

// Showing and focusing leave a minimised window minimised (presenting would
// un-minimise it); un-minimising is an operation of its own.
VELMORA_GTK_WINDOW_OP(show_window, gtk_widget_show(w->window);
                      if (!iconified(w->window)) gtk_window_present(GTK_WINDOW(w->window)))
// With no tray indicator shown nothing could bring a hidden window back:
// it is minimised instead.
VELMORA_GTK_WINDOW_OP(hide_window, if (impl_->tray_shown) gtk_widget_hide(w->window);
                      else gtk_window_iconify(GTK_WINDOW(w->window)))
VELMORA_GTK_WINDOW_OP(unminimize_window, gtk_window_deiconify(GTK_WINDOW(w->window)))
VELMORA_GTK_WINDOW_OP(focus_window, if (!iconified(w->window)) gtk_window_present(GTK_WINDOW(w->window)))
#undef VELMORA_GTK_WINDOW_OP

expected<bool, std::string> GtkApp::is_window_visible(std::string_view label) {
  return impl_->sync([&]() -> expected<bool, std::string> {
    auto w = impl_->windows.get(label);
    if (!w) return unexpected(w.error());
    // This is GTK's own flag, so a minimised window still counts as visible, including one that
    // hide_window minimised for want of a tray.
    return gtk_widget_get_visible((*w)->window) != FALSE;
  });
}

}  // namespace velmora::shell::platform
