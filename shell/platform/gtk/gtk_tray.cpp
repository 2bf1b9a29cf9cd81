// The tray of the GTK backend: an appindicator icon with its menu, shown by
// the desktop's status-notifier host when there is one. The appindicator
// reports no pointer events on the icon: the callback of on_tray_icon_event
// is kept for desktops that do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "shell/platform/gtk/gtk_app_impl.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell::platform {

namespace {

// Puts one icon with a menu in the desktop's tray and reports the chosen entries by id. add_tray
// writes the icon image, records the tray id and, given a session bus, creates the indicator with
// a menu from build_menu; set_tray_menu later swaps in a newly built one. The id marks the tray as
// existing even when there is no indicator, so a set tray_id with a null tray is a valid state.
// The work on this state runs inside sync.
GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, GtkApp::Impl* impl);

void on_menu_item(GtkMenuItem* item, gpointer p) {
  auto* impl = static_cast<GtkApp::Impl*>(p);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velmora-id"));
  if (id) impl->menu_item_chosen(id);
}

// An entry with children opens a submenu built by the same function and gets neither an id nor a
// handler, so only leaves report a choice. The handlers keep impl as a bare pointer, so it must
// outlive the menu.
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
        // The id is copied onto the widget, which frees it, because the items passed in may be
        // gone by the time someone clicks.
        g_object_set_data_full(G_OBJECT(w), "velmora-id", g_strdup(it.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  // GTK 3 widgets start hidden. Each submenu has been shown by its own call.
  gtk_widget_show_all(menu);
  return menu;
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
expected<void, std::string> GtkApp::add_tray(TraySpec spec) {
  return impl_->sync([&]() -> expected<void, std::string> {
    if (!impl_->tray_id.empty()) return unexpected("a tray icon exists already");
    std::string dir = instance_dir() + "/icons";
    // The indicator takes its icon as a name and a directory, not as pixels, so the image has to
    // exist as a file first. Mode 0700 keeps the directory to this user.
    if (auto made = make_dirs(dir, 0700); !made) return unexpected(made.error());
    std::string icon = "velmora-tray";
    // The pixbuf reads width * height * 4 bytes without checking, so the buffer must have exactly
    // that size: 32 by 32 needs 4096. With any other size no image is written and the tray is
    // still set up.
    if (spec.icon_width > 0 && spec.icon_height > 0 &&
        spec.icon_rgba.size() == static_cast<std::size_t>(spec.icon_width * spec.icon_height * 4)) {
      // The pixbuf borrows the pixels of spec, with no copy and no free function, so it must be
      // released before spec goes.
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(spec.icon_rgba.data()),
                                               GDK_COLORSPACE_RGB, TRUE, 8, spec.icon_width, spec.icon_height,
                                               spec.icon_width * 4, nullptr, nullptr);
      GError* err = nullptr;
      gboolean saved = gdk_pixbuf_save(pb, (dir + "/" + icon + ".png").c_str(), "png", &err, nullptr);
      g_object_unref(pb);
      // Returning before tray_id is set leaves the tray unclaimed, so add_tray can be called
      // again.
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
    // Having no bus counts as success: tray_id is set, tray stays null, and set_tray_menu then
    // accepts menus without doing anything.
    if (!bus) {
      diag("[tray] 没有会话总线，托盘图标不显示: {}", bus_err ? bus_err->message : "");
      if (bus_err) g_error_free(bus_err);
      return {};
    }
    // Without a status-notifier host on the bus the indicator is not shown.
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    // Stays FALSE if the call fails or takes longer than its 2000 ms, so no answer is treated as
    // no host.
    gboolean has_host = FALSE;
    if (owner) {
      g_variant_get(owner, "(b)", &has_host);
      g_variant_unref(owner);
    }
    g_object_unref(bus);
    if (!has_host) diag("[tray] 没有状态通知宿主，托盘图标不显示");
    AppIndicator* ind = app_indicator_new_with_path(spec.id.c_str(), icon.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!ind) return unexpected(std::string("tray icon could not be created"));
    app_indicator_set_title(ind, "Velmora");
    GtkWidget* menu = build_menu(spec.menu, impl_.get());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    impl_->tray = ind;
    // hide_window reads this to choose between hiding and minimising. It holds what the bus said
    // at this moment.
    impl_->tray_shown = has_host;
    impl_->tray_id = spec.id;
    impl_->tray_menu = menu;
    return {};
  });
}

expected<void, std::string> GtkApp::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  return impl_->sync([&]() -> expected<void, std::string> {
    // The empty test comes first so that an empty id can't match a tray that was never added.
    if (impl_->tray_id.empty() || impl_->tray_id != id) return unexpected("tray icon not found: " + std::string(id));
    if (!impl_->tray) return {};
    GtkWidget* m = build_menu(menu, impl_.get());
    app_indicator_set_menu(impl_->tray, GTK_MENU(m));
    impl_->tray_menu = m;
    return {};
  });
}
#pragma GCC diagnostic pop

// Tells whether the tray was added, not whether an icon can be seen.
bool GtkApp::has_tray(std::string_view id) {
  return impl_->sync([&] { return !impl_->tray_id.empty() && impl_->tray_id == id; });
}

}  // namespace velmora::shell::platform
