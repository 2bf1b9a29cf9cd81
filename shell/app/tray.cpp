/*
 * Builds the tray icon and its menu, and turns clicks into window changes, opened links or a quit.
 * The menu is always rebuilt whole from the main window's visibility; show_main and hide_main do
 * so after each successful change, so that the first entry names what a click will do. Entries,
 * link table and handler are joined by their id strings alone, which have to agree. After a failed
 * start the functions that show the window do nothing.
 */
#include "shell/app/tray.hpp"

#include <cmath>
#include <cstdio>

#include "shell/app/lifecycle.hpp"
#include "shell/lib/tasks.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/diag.hpp"

namespace velmora::shell {

namespace {

bool startup_failed(platform::App& app) { return app.state<AppState>().startup_failed.load(); }

platform::TrayMenuItem item(std::string id, std::string label) {
  platform::TrayMenuItem i;
  i.id = std::move(id);
  i.label = std::move(label);
  return i;
}

}  // namespace

const std::vector<TrayLink>& tray_links() {
  // Each id must equal one used in build_tray_menu. The third text goes into the log line when
  // opening fails; the menu has labels of its own.
  static const std::vector<TrayLink> links = {
      {"website", "https://www.velmora.app/", "官网"},
      {"manual", "https://docs.velmora.app/", "使用手册"},
      {"mcp", "https://github.com/velmora-app/velmora-mcp", "MCP Server"},
      {"issue_github", "https://github.com/velmora-app/velmora/issues", "Github Issues"},
      {"issue_gitee", "https://gitee.com/velmora-app/velmora/issues", "Gitee Issues"},
  };
  return links;
}

// A rounded square in the brand colour with a white "V".
const std::string& tray_icon_rgba() {
  // Drawn once, on first use. The buffer is 32 * 32 * 4 = 4096 bytes of zero, so a pixel left
  // alone is transparent.
  static const std::string img = [] {
    constexpr int n = 32;
    std::string px(n * n * 4, '\0');
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        // Distance of the pixel's centre beyond an inner square reaching 10 from the middle; up to
        // 5.5 beyond it is inside, which rounds the corners. At x = 0, y = 16 it is 5.5, inside;
        // at x = 0, y = 0 it is about 7.8, outside.
        double cx = std::max(0.0, std::abs(x + 0.5 - 16) - 10), cy = std::max(0.0, std::abs(y + 0.5 - 16) - 10);
        bool inside = std::hypot(cx, cy) <= 5.5;
        // Two strokes meeting at the bottom centre.
        double t = (y - 7) / 18.0;
        // `t` runs from 0 at y = 7 to 1 at y = 25, while the stroke centres move from 8 and 24 to
        // meet at 16. At y = 16, `t` is 0.5 and they are at 12 and 20.
        bool v = t >= 0 && t <= 1 && (std::abs(x + 0.5 - (8 + 8 * t)) < 2.2 || std::abs(x + 0.5 - (24 - 8 * t)) < 2.2);
        auto* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
        if (!inside) continue;
        p[0] = static_cast<char>(v ? 255 : 47);
        p[1] = static_cast<char>(v ? 255 : 84);
        p[2] = static_cast<char>(v ? 255 : 235);
        p[3] = static_cast<char>(255);
      }
    }
    return px;
  }();
  return img;
}

std::vector<platform::TrayMenuItem> build_tray_menu(platform::App& app) {
  bool visible = false;
  if (app.has_window("main")) {
    auto v = app.is_window_visible("main");
    // A failed query counts as hidden, so the entry then offers to show the window.
    visible = v && *v;
  }
  std::vector<platform::TrayMenuItem> menu;
  menu.push_back(item("toggle", visible ? "隐藏窗口" : "显示窗口"));
  menu.push_back(item("website", "打开官网"));
  menu.push_back(item("manual", "使用手册"));
  menu.push_back(item("mcp", "MCP服务"));
  auto issues = item("issue_submenu", "反馈问题");
  issues.children.push_back(item("issue_github", "Github Issues"));
  issues.children.push_back(item("issue_gitee", "Gitee Issues"));
  menu.push_back(std::move(issues));
  platform::TrayMenuItem sep;
  sep.separator = true;
  menu.push_back(std::move(sep));
  menu.push_back(item("quit", "退出"));
  return menu;
}

expected<void, std::string> create_tray(platform::App& app) {
  // An existing tray counts as success, so a repeated call changes nothing.
  if (app.has_tray(kTrayId)) return {};
  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon_rgba = tray_icon_rgba();
  spec.icon_width = 32;
  spec.icon_height = 32;
  spec.menu = build_tray_menu(app);
  app.on_tray_icon_event(on_tray_icon_event);
  return app.create_tray(std::move(spec), on_tray_menu_event);
}

void refresh_tray_toggle_label(platform::App& app) {
  if (!app.has_tray(kTrayId)) return;
  (void)app.set_tray_menu(kTrayId, build_tray_menu(app));
}

void on_tray_menu_event(platform::App& app, std::string_view id) {
  if (id == "toggle") {
    if (!app.has_window("main")) return;
    auto v = app.is_window_visible("main");
    if (v && *v) hide_main(app);
    else show_main(app);
    return;
  }
  // An id found neither here nor among the fixed ones is ignored.
  for (const auto& link : tray_links()) {
    if (link.id != id) continue;
    if (auto opened = app.open_url(link.url); !opened) diag("[tray] 打开{} 失败: {}", link.name, opened.error());
    return;
  }
  if (id == "quit") {
    platform::App* a = &app;
    // Run as a task because stopping the services can block for a while.
    spawn_task([a] { stop_all_and_exit(*a); });
  }
}

void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& ev) {
  // Only the release of the left button counts, so a press and its release show the window once.
  if (ev.kind == platform::TrayIconEvent::Kind::Click && ev.button == platform::TrayIconEvent::Button::Left &&
      ev.released)
    show_main(app);
}

void show_main(platform::App& app) {
  if (startup_failed(app) || !app.has_window("main")) return;
  (void)app.unminimize_window("main");
  // If showing fails, the menu label is left as it was.
  if (!app.show_window("main")) return;
  (void)app.focus_window("main");
  refresh_tray_toggle_label(app);
}

void hide_main(platform::App& app) {
  if (!app.has_window("main")) return;
  if (app.hide_window("main")) refresh_tray_toggle_label(app);
}

void bring_main_to_front(platform::App& app) {
  if (startup_failed(app) || !app.has_window("main")) return;
  auto v = app.is_window_visible("main");
  // A visible window keeps its menu label, so no rebuild is needed; a hidden one, or a failed
  // query, goes through show_main.
  if (v && *v) {
    (void)app.focus_window("main");
    (void)app.unminimize_window("main");
  } else {
    show_main(app);
  }
}

}  // namespace velmora::shell
