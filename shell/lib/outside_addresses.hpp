#pragma once
// The addresses of outside services that the shell talks to, and the key
// that vouches for downloaded programs. Set by the build (CMake cache
// variables) and registered as managed state at start-up; tests register
// their own. Nothing changes them at run time.
#include <string>

namespace velmora::shell {

namespace platform {
class App;
}

struct OutsideAddresses {
  // Origin of the release server ("https://host[:port]", no trailing slash):
  // service manifests, the shell's feed and the pandoc download live under it.
  std::string release_origin;
  // Base64 text of the minisign public-key file that every download is
  // verified against.
  std::string update_public_key;
  // Host (with optional ":port") of the IP-geolocation service reached over HTTP.
  std::string geolocation_host;
  // The https scheme and host of the X platform's API.
  std::string x_api_address;
};

// The values this build was configured with.
OutsideAddresses built_in_outside_addresses();

// The registered record; the built-in values when none is registered.
const OutsideAddresses& outside_addresses(platform::App& app);

}  // namespace velmora::shell
