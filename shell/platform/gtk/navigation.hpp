#pragma once
// What the web view does with a navigation: the carried pages load, and only
// what a person does opens a page outside, in the system's handler.
#include <string_view>

namespace velmora::shell::platform {

struct NavigationRequest {
  enum class Kind { Navigation, NewWindow };
  Kind kind = Kind::Navigation;
  std::string_view uri;
  bool user_gesture = false;
  bool link_clicked = false;
  unsigned mouse_button = 0;  // 1 is the left button
  bool ctrl_or_shift = false;
  bool meta_or_alt = false;
  bool automation = false;  // a driven session may open our own pages in new windows
};

enum class NavigationVerdict { Load, Ignore, OpenExternally };

// A left click (no Meta or Alt) on a link that asks for a new window, or a
// Ctrl- or Shift-click on a link, with an http:, https:, mailto: or tel:
// address opens externally; every other way away from the carried pages
// (frames, script navigations, windows a script opens) is ignored.
NavigationVerdict decide_navigation(const NavigationRequest& r);

}  // namespace velmora::shell::platform
