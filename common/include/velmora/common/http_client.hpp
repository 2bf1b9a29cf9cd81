#pragma once
// Outgoing HTTP: plain http to a loopback service over the client's own
// HTTP/1.1 connections, everything else through libcurl. System proxy
// settings are honoured only by a request that asks for them
// (environment_proxy); any other uses exactly the proxy it names, or none.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/common/cancellation.hpp"
#include "velmora/common/expected.hpp"

namespace velmora {

// Header names are kept in lower case.
using HttpHeaders = std::multimap<std::string, std::string>;

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: the part carries no content type
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<MultipartPart> multipart;  // non-empty: sent as multipart/form-data

  // Whole-transfer limit; zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10000};
  // Abort when no byte arrives for this long; zero means no limit.
  std::chrono::milliseconds idle_timeout{0};

  // Proxy URL (http, https, socks5, socks5h, with credentials); empty: none.
  // Loopback addresses bypass it unless proxy_loopback is set.
  std::string proxy;
  bool proxy_loopback = false;
  // With no `proxy` named: use the environment's http_proxy, https_proxy
  // and no_proxy as a desktop program's downloads do (release requests).
  bool environment_proxy = false;

  bool follow_redirects = false;
  long max_redirects = 10;

  // Body over this size fails with kind TooLarge; zero means no limit.
  std::uint64_t max_body = 0;

  // Streaming: each piece of the body as it arrives (not collected into the
  // response). Returning false aborts the transfer with kind Aborted.
  std::function<bool(std::string_view)> on_body;
  // Called once before the first body byte with the status, reason and
  // headers of the final answer. Returning false sends the body into the
  // response instead of on_body (e.g. to read an error answer whole).
  std::function<bool(const HttpResponse&)> on_head;
  // Called once when the head of the final answer is complete, before any
  // body byte and also when no body follows (an event stream's head, a
  // status without a body). Returning false aborts with kind Aborted.
  std::function<bool(const HttpResponse&)> on_head_complete;
  // With on_body: once the head is in, abort with kind Timeout when no body
  // piece arrives for this long; the period starts afresh after each piece
  // has been handled. Zero means no limit.
  std::chrono::milliseconds body_idle_timeout{0};
  // With on_body: once on_body has returned false, the rest of the answer is
  // read and dropped for at most `tail_time` and `tail_bytes`, so that an
  // answer cut where its content ends (an event stream at its last event)
  // can leave its connection to the next request; the connection is kept
  // only when the answer ended cleanly within both. The request still fails
  // with kind Aborted. Zero time: the transfer is cut at once.
  std::chrono::milliseconds tail_time{0};
  std::uint64_t tail_bytes = 0;

  std::optional<CancellationToken> cancel;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // reason phrase of the status line; may be empty
  HttpHeaders headers;
  std::string body;
  std::string effective_url;

  std::string header(const std::string& lower_name) const;
};

struct HttpError {
  // Refused: an option of the request that libcurl would not take as given
  // (an unreadable proxy, a NUL or line break in a header); nothing was sent.
  enum class Kind { Cancelled, Timeout, Connect, Resolve, TooLarge, Aborted, Protocol, Refused, Other };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's description, never with credentials
  int curl_code = 0;
};

expected<HttpResponse, HttpError> http_request(const HttpRequest& req);

// A request started by http_start, its answer read by finish: what finish
// answers is what http_request would have. The caller may do other work in
// between while the peer prepares its answer; body callbacks may already
// run within http_start.
class HttpCall {
 public:
  struct State;
  ~HttpCall();
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;
  // Once only.
  expected<HttpResponse, HttpError> finish();

 private:
  friend std::unique_ptr<HttpCall> http_start(HttpRequest req);
  explicit HttpCall(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Sets the request up and takes the first step of its transfer: on a kept
// connection the request is sent before this returns.
std::unique_ptr<HttpCall> http_start(HttpRequest req);

// Why libcurl cannot read `proxy` (scheme, host, user name and password as
// it would take them apart), or nothing when it can. libcurl drops a proxy it
// cannot read and connects directly, so http_request refuses such a request.
// The reason never holds the credentials.
std::optional<std::string> proxy_address_fault(std::string_view proxy);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// Percent-encodes everything but the unreserved characters.
std::string url_encode(std::string_view text);

}  // namespace velmora
