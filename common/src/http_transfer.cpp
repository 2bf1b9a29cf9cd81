#include "http_transfer.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velmora::http_transfer {

namespace {

// Room for the whole body as its Content-Length declares it (within the
// request's limit and kBodyReserveLimit), so that a large body is not copied
// as it grows; a missing or unreadable length reserves nothing.
constexpr std::uint64_t kBodyReserveLimit = 64ull << 20;

void reserve_declared_length(Transfer& t) {
  auto it = t.resp.headers.find("content-length");
  if (it == t.resp.headers.end()) return;
  std::uint64_t n = 0;
  const std::string& v = it->second;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return;
  std::uint64_t limit = t.req->max_body ? std::min(t.req->max_body, kBodyReserveLimit) : kBodyReserveLimit;
  t.resp.body.reserve(static_cast<std::size_t>(std::min(n, limit)));
}

// Acknowledges what came in at once instead of after the delay that a
// connection used for requests and answers falls into. A peer that holds
// small writes until the last one is acknowledged (no TCP_NODELAY) would
// otherwise keep the first piece after the head back for that delay on a
// kept connection.
void ack_at_once(int s) {
  if (s < 0) return;
  int one = 1;
  (void)::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

}  // namespace

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->last_byte = std::chrono::steady_clock::now();
  if (t->in_tail) {
    t->tail_received += n;
    return t->tail_received <= t->req->tail_bytes ? n : 0;
  }
  t->received += n;
  if (t->req->max_body && t->received > t->req->max_body) {
    t->too_large = true;
    return 0;
  }
  if (!t->head_seen) {
    t->head_seen = true;
    bool want = t->req->on_head ? t->req->on_head(t->resp) : true;
    t->streaming = want && static_cast<bool>(t->req->on_body);
    if (!t->streaming) reserve_declared_length(*t);
  }
  if (t->streaming) {
    // Each piece of a stream is acknowledged at once too: a peer that holds
    // its next small write until this one is acknowledged sends it without
    // waiting for a delayed acknowledgement.
    ack_at_once(t->kept_socket);
    if (!t->req->on_body(std::string_view(data, n))) {
      t->aborted_by_sink = true;
      if (t->req->tail_time.count() <= 0) return 0;
      t->in_tail = true;
      t->tail_until = t->last_byte + t->req->tail_time;
      return n;
    }
    t->last_piece_handled = std::chrono::steady_clock::now();
  } else {
    t->resp.body.append(data, n);
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim (1xx) answer has one of its own.
    if (t->resp.status >= 200 && !t->head_complete) {
      t->head_complete = true;
      ack_at_once(t->kept_socket);
      t->last_piece_handled = std::chrono::steady_clock::now();
      if (t->req->on_head_complete && !t->req->on_head_complete(t->resp)) {
        t->aborted_at_head = true;
        return 0;
      }
    }
    return n;
  }
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new response (redirect or 100-continue)
    t->resp.reason.clear();
    // "HTTP/1.1 200 OK": the status and the reason phrase follow blanks.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->resp.status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    if (sp != std::string_view::npos) sp = line.find(' ', sp + 1);
    if (sp != std::string_view::npos) {
      std::string_view r = line.substr(sp + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
      t->resp.reason = std::string(r);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = lower(std::string(line.substr(0, colon)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t->resp.headers.emplace(std::move(name), std::string(value));
  return n;
}

std::optional<HttpError> stopped_by_caller(const Transfer& t, bool cancelled) {
  if (t.in_tail) return HttpError{HttpError::Kind::Aborted, "transfer aborted", CURLE_WRITE_ERROR};
  if (cancelled) return HttpError{HttpError::Kind::Cancelled, "request cancelled", 0};
  if (t.idle_expired)
    return HttpError{HttpError::Kind::Timeout, "no data received within the idle time limit", CURLE_OPERATION_TIMEDOUT};
  if (t.body_idle_expired)
    return HttpError{HttpError::Kind::Timeout, "no body data received within the idle time limit",
                     CURLE_OPERATION_TIMEDOUT};
  if (t.aborted_at_head) return HttpError{HttpError::Kind::Aborted, "transfer aborted at the head", CURLE_WRITE_ERROR};
  if (t.too_large) return HttpError{HttpError::Kind::TooLarge, "response body too large", CURLE_WRITE_ERROR};
  if (t.aborted_by_sink) return HttpError{HttpError::Kind::Aborted, "transfer aborted", CURLE_WRITE_ERROR};
  return std::nullopt;
}

HttpError::Kind kind_of(int code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT: return HttpError::Kind::Connect;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Kind::Resolve;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return HttpError::Kind::Protocol;
    default: return HttpError::Kind::Other;
  }
}

}  // namespace velmora::http_transfer
