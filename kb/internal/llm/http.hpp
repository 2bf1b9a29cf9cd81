#pragma once
// The HTTP client of provider calls: an optional proxy (http, https, socks5,
// socks5h, with credentials), an overall time-out per request, and the
// caller's context. Redirects are followed to http and https only; an
// Authorization header never goes to another host after a redirect.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/error.hpp"
#include "velmora/common/cancellation.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::kb::llm {

inline constexpr std::chrono::milliseconds kDefaultHTTPTimeout{60000};
// An answer of a provider is read up to this size unless the request sets
// its own limit; beyond it the call fails.
inline constexpr std::uint64_t kMaxAnswerBytes = 32ull << 20;

// A provider request on its way, started by HTTPClient::Start.
class HTTPCall {
 public:
  // The answer, or the failure that HTTPClient::Do would give; once only.
  Result<HttpResponse> Finish();

 private:
  friend class HTTPClient;
  CancellationToken ctx_;
  std::string op_, url_;        // for failure texts
  std::optional<Error> early_;  // a context over before the start
  std::unique_ptr<HttpCall> call_;
};

class HTTPClient {
 public:
  HTTPClient() = default;
  explicit HTTPClient(std::string curl_proxy) : proxy_(std::move(curl_proxy)) {}

  std::chrono::milliseconds timeout = kDefaultHTTPTimeout;

  // Sends the request. A failure to get an answer is an Error carrying a
  // ContextFailure (deadline or cancel) or a TransportFailure; an answer of
  // any status is a success. `req.on_body` may stream the body.
  Result<HttpResponse> Do(const CancellationToken& ctx, HttpRequest req) const;
  // Do in two halves: sends the request (on a kept connection) and returns
  // before its answer, which the call's Finish reads.
  HTTPCall Start(const CancellationToken& ctx, HttpRequest req) const;
  bool HasProxy() const { return !proxy_.empty(); }

 private:
  std::string proxy_;  // the form libcurl takes; empty: direct
};

// Builds the client for a proxy text (trimmed; empty means direct).
// Errors: "proxy is invalid", "proxy scheme must be http, https, socks5, or socks5h".
Result<HTTPClient> NewHTTPClient(std::string_view proxy);

// The proxy text with its user information masked (for answers and logs):
// "user:****@" when it has a password, "****@" when it is a user name alone.
std::string RedactProxy(std::string_view proxy);
// The URL without user information (for error texts).
std::string RedactURL(std::string_view url);
// True when the URL carries user information (a user name, a password or both).
bool HasUserInfo(std::string_view url);

}  // namespace velmora::kb::llm
