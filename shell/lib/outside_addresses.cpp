#include "shell/lib/outside_addresses.hpp"

#include "shell/platform/platform.hpp"

// Defaults when the build gives none (shell/CMakeLists.txt sets all four).
#ifndef VELMORA_RELEASE_ORIGIN
#define VELMORA_RELEASE_ORIGIN "https://releases.velmora.app"
#endif
#ifndef VELMORA_UPDATE_PUBLIC_KEY
// The public half of a pair whose secret half was thrown away: a release
// build sets its own key.
#define VELMORA_UPDATE_PUBLIC_KEY                                                                                \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjQ0QzkxRTY2Mjg0RkE4RApSV1NOK29SaTVwRk10RnFmZlBVRkJHK3p5" \
  "YVJuczVhak5qbzRXWjhLQ2RKNUg4b2dmN1RVQklsSgo="
#endif
#ifndef VELMORA_GEOLOCATION_HOST
#define VELMORA_GEOLOCATION_HOST "ip-api.com"
#endif
#ifndef VELMORA_X_API_ADDRESS
#define VELMORA_X_API_ADDRESS "https://api.x.com"
#endif

namespace velmora::shell {

OutsideAddresses built_in_outside_addresses() {
  return {VELMORA_RELEASE_ORIGIN, VELMORA_UPDATE_PUBLIC_KEY, VELMORA_GEOLOCATION_HOST, VELMORA_X_API_ADDRESS};
}

const OutsideAddresses& outside_addresses(platform::App& app) {
  if (auto* a = app.find_state<OutsideAddresses>()) return *a;
  static const OutsideAddresses built_in = built_in_outside_addresses();
  return built_in;
}

}  // namespace velmora::shell
