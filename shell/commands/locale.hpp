#pragma once
// The locale behind a proxy: one request through the proxy to an
// IP-geolocation service; the exit address's country becomes a language
// tag and an Accept-Language value, its time zone is kept.
#include <chrono>
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"
#include "shell/models/json/record.hpp"
#include "shell/models/proxy.hpp"

namespace velmora::shell {

struct LocaleGuess {
  std::string lang;
  std::string accept_lang;
  std::string timezone;
};

namespace json {
VELMORA_RECORD(LocaleGuess, field<&T::lang>("lang"), field<&T::accept_lang>("accept_lang"),
               field<&T::timezone>("timezone"))
}  // namespace json

inline constexpr std::chrono::milliseconds kLocaleTimeLimit{10000};

// Exact, upper-case two-letter codes; anything else gives "en-US".
std::string country_to_lang(std::string_view code);
std::string accept_lang_for(std::string_view tag);

// The proxy address with its credentials percent-encoded, or the reason it
// is refused: only http, https, socks4, socks4a, socks5 and socks5h; a host
// that is not empty and holds no "/", "@", "?", "#", white space or control
// character; an IPv6 literal in brackets.
AppResult<std::string> proxy_address(const ProxyInput& proxy);

// `geolocation_host` is "host" or "host:port", reached over plain HTTP.
AppResult<LocaleGuess> detect_locale_via_proxy(const ProxyInput& proxy, const std::string& geolocation_host,
                                               std::chrono::milliseconds time_limit);

}  // namespace velmora::shell
