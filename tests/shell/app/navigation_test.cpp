// Which navigations of the web view load, which are ignored and which open
// the system's handler.
#include <gtest/gtest.h>

#include "shell/platform/gtk/navigation.hpp"

namespace velmora::shell::platform {
namespace {

using K = NavigationRequest::Kind;
using V = NavigationVerdict;

// Each row changes little from a request with a known verdict, so a failing row points at the one
// condition that decides it.
TEST(Navigation, OnlyAPersonsClickOnALinkOpensOutside) {
  struct Case {
    const char* what;
    NavigationRequest r;
    V verdict;
  };
  // The baseline is a left click on a link with a user gesture and no modifier. For an outside
  // page that is enough in a new window but not in place, where ctrl or shift is needed too.
  auto click = [](K kind, const char* uri) {
    NavigationRequest r;
    r.kind = kind;
    r.uri = uri;
    r.user_gesture = true;
    r.link_clicked = true;
    r.mouse_button = 1;
    return r;
  };
  // Takes the request by value, so a change stays within its own row.
  auto with = [](NavigationRequest r, auto change) {
    change(r);
    return r;
  };
  const char* out = "https://example.com/";
  // Rows that give only kind and uri leave the gesture, link and button fields at their defaults
  // and so stand for navigations without a click. An own page in a new window loads only when
  // automation is set.
  const Case cases[] = {
      {"own page", {K::Navigation, "velmora://app/index.html"}, V::Load},
      {"blank frame", {K::Navigation, "about:blank"}, V::Load},
      {"frame or script navigation outside", {K::Navigation, out}, V::Ignore},
      {"script's new window", {K::NewWindow, out}, V::Ignore},
      {"left click, new-window link", click(K::NewWindow, out), V::OpenExternally},
      {"mailto link", click(K::NewWindow, "mailto:a@b.c"), V::OpenExternally},
      {"other scheme", click(K::NewWindow, "file:///etc/passwd"), V::Ignore},
      {"plain left click in place", click(K::Navigation, out), V::Ignore},
      {"ctrl-click in place", with(click(K::Navigation, out), [](auto& r) { r.ctrl_or_shift = true; }),
       V::OpenExternally},
      {"alt-click, new-window link", with(click(K::NewWindow, out), [](auto& r) { r.meta_or_alt = true; }), V::Ignore},
      {"middle click", with(click(K::NewWindow, out), [](auto& r) { r.mouse_button = 2; }), V::Ignore},
      {"no gesture", with(click(K::NewWindow, out), [](auto& r) { r.user_gesture = false; }), V::Ignore},
      {"form, not a link", with(click(K::NewWindow, out), [](auto& r) { r.link_clicked = false; }), V::Ignore},
      {"own page in a new window", {K::NewWindow, "velmora://app/editor.html"}, V::Ignore},
      {"own page in a new window, driven",
       with(NavigationRequest{K::NewWindow, "velmora://app/editor.html"}, [](auto& r) { r.automation = true; }),
       V::Load},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.r), c.verdict) << c.what;
}

}  // namespace
}  // namespace velmora::shell::platform
