/*
 * Sorts each navigation request into load, ignore or open externally with one function that keeps
 * no state.
 */
#include "shell/platform/gtk/navigation.hpp"

namespace velmora::shell::platform {

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  const bool own = r.uri.starts_with("velmora://app/") || r.uri == "about:blank";
  if (own && (r.kind == NavigationRequest::Kind::Navigation || r.automation)) return NavigationVerdict::Load;
  const bool left_link_click = r.user_gesture && r.link_clicked && r.mouse_button == 1;
  const bool asks_outside = (r.kind == NavigationRequest::Kind::NewWindow && !r.meta_or_alt) || r.ctrl_or_shift;
  if (!left_link_click || !asks_outside) return NavigationVerdict::Ignore;
  // A new window for one of our own pages, without automation, matches no scheme here and so ends
  // as Ignore.
  for (std::string_view s : {"http:", "https:", "mailto:", "tel:"})
    if (r.uri.starts_with(s)) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Ignore;
}

}  // namespace velmora::shell::platform
