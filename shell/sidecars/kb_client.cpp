/*
 * Reaches the knowledge-base service on the loopback address, with the port and token that
 * kb_endpoint gives. Every request that carries a token takes it trimmed and free of control
 * characters. The streamed POST runs inside one http_request call: the head and body callbacks
 * pass the answer on to the caller's handlers while it arrives, and the code after the call
 * decides which closing report is due.
 */
#include "shell/sidecars/kb_client.hpp"

#include <fmt/format.h>

#include "shell/state/kb_endpoint.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

AppResult<DaemonClient> kb_client_from_state(AppState& state) {
  auto endpoint = kb_endpoint(state);
  if (!endpoint) return unexpected(std::move(endpoint.error()));
  DaemonClient c = new_daemon_client(endpoint->first, std::move(endpoint->second));
  c.connect_timeout = kKbConnectTimeout;
  return c;
}

std::optional<std::string> kb_request_token(std::string_view token) {
  std::string t(trim_unicode_space(token));
  if (!valid_header_value(t)) return std::nullopt;
  return t;
}

std::string invalid_token_description(std::string_view url) {
  return fmt::format("builder error for url ({}): the token is not a valid header value", url);
}

bool kb_ping(std::uint16_t port) {
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/ping", port);
  req.timeout = std::chrono::seconds(2);
  req.connect_timeout = std::chrono::seconds(2);
  auto res = http_request(req);
  return res && res->status >= 200 && res->status <= 299;
}

// Returns only when the exchange is over, so handlers may refer to the caller's locals.
void kb_stream_post(std::uint16_t port, std::string_view token, std::string_view path, std::string body,
                    const KbStreamHandlers& h, std::chrono::milliseconds silence) {
  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  auto tok = kb_request_token(token);
  if (!tok) {
    h.connect_failed(invalid_token_description(req.url));
    return;
  }
  req.headers = {{"Authorization", *tok}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  // Zero lifts the limit on the whole request, since a stream may run long; a dead one is caught
  // by idle_timeout instead.
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = kKbConnectTimeout;
  req.idle_timeout = silence;
  // These flags outlive the callbacks because a failed http_request does not tell how far the
  // answer got.
  bool got_head = false;
  bool success = false;
  long head_status = 0;
  bool stopped = false;
  req.on_head = [&](const HttpResponse& head) {
    got_head = true;
    head_status = head.status;
    success = head.status >= 200 && head.status <= 299;
    if (success) h.head(head.header("content-type"));
    return success;  // an error answer is read whole
  };
  req.on_body = [&](std::string_view piece) {
    if (h.piece(piece)) return true;
    stopped = true;
    return false;
  };
  auto res = http_request(req);
  // A caller that refused a piece has ended the exchange itself, so neither read_failed nor ended
  // follows.
  if (stopped) return;
  if (!res) {
    // Before the head this is a connection failure, after a 2xx head a read failure. If the body
    // of an error answer breaks off, the status still counts and is reported with an empty text.
    std::string what = fmt::format("error sending request for url ({}): {}", req.url, res.error().message);
    if (!got_head) h.connect_failed(what);
    else if (success) h.read_failed(fmt::format("error decoding response body: {}", res.error().message));
    else h.bad_status(head_status, "");
    return;
  }
  if (!got_head) {
    // No body at all: the head arrives with the answer.
    success = res->status >= 200 && res->status <= 299;
    if (success) h.head(res->header("content-type"));
  }
  if (!success) {
    h.bad_status(res->status, decode_body_text(res->body, res->header("content-type")));
    return;
  }
  h.ended();
}

}  // namespace velmora::shell
