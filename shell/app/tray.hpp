#pragma once
// The tray icon `main-tray` and its menu, and the show, hide and
// bring-to-front routines of the main window.
#include <string_view>
#include <vector>

#include "shell/platform/platform.hpp"

namespace velmora::shell {

inline constexpr std::string_view kTrayId = "main-tray";

// The pages of the link items: {item id, address, name in the failure line}.
struct TrayLink {
  std::string_view id;
  std::string_view url;
  std::string_view name;
};
const std::vector<TrayLink>& tray_links();

// The carried 32 x 32 RGBA image.
const std::string& tray_icon_rgba();

expected<void, std::string> create_tray(platform::App& app);
std::vector<platform::TrayMenuItem> build_tray_menu(platform::App& app);
void refresh_tray_toggle_label(platform::App& app);
void on_tray_menu_event(platform::App& app, std::string_view id);
void on_tray_icon_event(platform::App& app, const platform::TrayIconEvent& ev);

void show_main(platform::App& app);
void hide_main(platform::App& app);
void bring_main_to_front(platform::App& app);

}  // namespace velmora::shell
