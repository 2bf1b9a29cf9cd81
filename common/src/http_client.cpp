#include "velmora/common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "curl_pool.hpp"
#include "http_transfer.hpp"
#include "loopback_http.hpp"
#include "velmora/common/curl_api.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/random.hpp"

namespace velmora {

namespace {

using http_transfer::lower;
using http_transfer::Transfer;

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A multipart/form-data body: each part carries exactly the content type it
// names and none otherwise (libcurl's own forms guess one from the file
// name). Names and file names escape quotes and line breaks as browsers do.
std::pair<std::string, std::string> encode_multipart(const std::vector<MultipartPart>& parts) {
  auto quoted = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out += c;
    }
    return out;
  };
  std::string boundary;
  for (;;) {
    boundary = "------------------------" + hex_encode(random_bytes(8));
    bool clash = false;
    for (const auto& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + quoted(p.filename) + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// Sets options in order and keeps the first one libcurl refuses; the
// request is then not started.
class Options {
 public:
  explicit Options(CURL* h) : h_(h) {}
  template <typename V>
  void set(CURLoption option, V value, std::string_view what) {
    if (fault_) return;
    if (CURLcode c = curl_api::api().easy_setopt(h_, option, value); c != CURLE_OK)
      refuse(std::string(what) + " refused: " + curl_api::api().easy_strerror(c), static_cast<int>(c));
  }
  void refuse(std::string why, int code = 0) {
    if (!fault_) fault_ = HttpError{HttpError::Kind::Refused, std::move(why), code};
  }
  const std::optional<HttpError>& fault() const { return fault_; }

 private:
  CURL* h_;
  std::optional<HttpError> fault_;
};

// A NUL would cut the text libcurl sees; a line break would start another
// header line.
bool breaks_a_line(std::string_view text) { return text.find_first_of(std::string_view("\0\r\n", 3)) != text.npos; }

// The texts that reach libcurl as C strings or header lines, checked before
// any option is set.
std::optional<std::string> request_text_fault(const HttpRequest& req) {
  if (req.url.find('\0') != std::string::npos) return "the URL holds a NUL byte";
  if (breaks_a_line(req.method)) return "the method holds a NUL byte or a line break";
  for (const auto& [k, v] : req.headers)
    if (breaks_a_line(k) || breaks_a_line(v)) return "a header holds a NUL byte or a line break";
  for (const auto& p : req.multipart)
    if (breaks_a_line(p.content_type)) return "a part's content type holds a NUL byte or a line break";
  if (!req.proxy.empty())
    if (auto why = proxy_address_fault(req.proxy)) return "proxy address refused: " + *why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> proxy_address_fault(std::string_view proxy) {
  if (proxy.find('\0') != std::string_view::npos) return "the address holds a NUL byte";
  auto lib = curl_api::get();  // held until the URL handle is gone
  if (!lib) return lib.error();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_api::api().url(), curl_api::api().url_cleanup);
  if (!url) return "out of memory";
  // Read as libcurl reads a proxy: a scheme is guessed when there is none,
  // and the user name and password are percent-decoded, control characters refused.
  std::string text(proxy);
  if (CURLUcode c = curl_api::api().url_set(url.get(), CURLUPART_URL, text.c_str(),
                                            CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME))
    return curl_api::api().url_strerror(c);
  auto part = [&](CURLUPart which, unsigned flags, CURLUcode absent) -> std::optional<std::string> {
    char* value = nullptr;
    CURLUcode c = curl_api::api().url_get(url.get(), which, &value, flags);
    curl_api::api().free(value);
    if (c == CURLUE_OK || c == absent) return std::nullopt;
    return curl_api::api().url_strerror(c);
  };
  if (auto why = part(CURLUPART_HOST, 0, CURLUE_OK)) return "host: " + *why;
  if (auto why = part(CURLUPART_USER, CURLU_URLDECODE, CURLUE_NO_USER)) return "user name: " + *why;
  if (auto why = part(CURLUPART_PASSWORD, CURLU_URLDECODE, CURLUE_NO_PASSWORD)) return "password: " + *why;
  return std::nullopt;
}

std::string HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string url_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// The state of one request from its start to its answer; libcurl holds
// pointers into it, so it stays where it was made.
struct HttpCall::State {
  explicit State(const HttpRequest& r) : req(r) {}
  explicit State(std::unique_ptr<HttpRequest> r) : owned(std::move(r)), req(*owned) {}
  std::unique_ptr<HttpRequest> owned;  // the request of http_start, which `req` names
  const HttpRequest& req;
  Transfer t;
  // A request straight to a loopback service goes over the client's own
  // connections (see loopback_http::route).
  std::unique_ptr<loopback_http::Call> loopback;
  curl_api::Lease lib;  // from start to the end of the call, outliving every handle below
  std::optional<curl_pool::Lease> lease;
  Slist headers{nullptr, nullptr};  // its deleter once libcurl is loaded
  std::string form_body;
  std::optional<HttpError> refused;  // before anything was sent
  CURLM* mh = nullptr;
  std::uint64_t cb_id = 0;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  int running = 1;
  bool going = false;  // the last step asked for another
  bool done = false;   // finish has run

  void start();
  // One step of the transfer; false once the loop ends.
  bool step();
  expected<HttpResponse, HttpError> finish();
};

void HttpCall::State::start() {
  if (auto target = loopback_http::route(req)) {
    if (auto why = request_text_fault(req)) {
      refused = HttpError{HttpError::Kind::Refused, *why, 0};
      return;
    }
    std::optional<std::pair<std::string, std::string>> form;
    if (!req.multipart.empty()) form = encode_multipart(req.multipart);
    loopback = std::make_unique<loopback_http::Call>(req, std::move(*target), std::move(form));
    loopback->start();
    return;
  }
  auto leased = curl_api::get();
  if (!leased) {
    refused = HttpError{HttpError::Kind::Other, leased.error(), 0};
    return;
  }
  lib = std::move(*leased);
  headers = Slist(nullptr, curl_api::api().slist_free_all);
  t.req = &req;

  // Requests straight to a loopback service reuse its kept connection.
  bool direct = req.proxy.empty() && !req.environment_proxy;
  std::string loopback_origin = curl_pool::pooled_origin(req.url);
  lease.emplace(direct ? loopback_origin : std::string());
  if (!lease->ok()) {
    refused = HttpError{HttpError::Kind::Other, "curl init failed", 0};
    return;
  }
  CURL* h = lease->easy();
  t.kept_socket = lease->kept_socket();

  Options opt(h);
  if (auto why = request_text_fault(req)) opt.refuse(*why);
  opt.set(CURLOPT_URL, req.url.c_str(), "URL");
  opt.set(CURLOPT_NOSIGNAL, 1L, "no signals");
  opt.set(CURLOPT_PROTOCOLS_STR, "http,https", "protocols");
  opt.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https", "redirect protocols");
  opt.set(CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L, "redirects");
  opt.set(CURLOPT_MAXREDIRS, req.max_redirects, "redirect limit");
  // Compressed answers only from outside hosts: a local service would spend
  // far more time compressing (at its highest brotli level) than the bytes
  // cost to send over loopback.
  opt.set(CURLOPT_ACCEPT_ENCODING, loopback_origin.empty() ? "" : nullptr, "accepted encodings");
  // The environment's proxy only when asked for (libcurl reads it when no
  // proxy is set); otherwise the named one or none, loopback direct.
  if (!(req.environment_proxy && req.proxy.empty())) {
    opt.set(CURLOPT_PROXY, req.proxy.c_str(), "proxy");
    opt.set(CURLOPT_NOPROXY, req.proxy_loopback ? "" : "127.0.0.1,localhost,::1", "proxy exceptions");
  }
  if (req.timeout.count() > 0) opt.set(CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()), "time limit");
  if (req.connect_timeout.count() > 0)
    opt.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()), "connect time limit");
  opt.set(CURLOPT_WRITEFUNCTION, &http_transfer::on_write, "body sink");
  opt.set(CURLOPT_WRITEDATA, &t, "body sink");
  opt.set(CURLOPT_HEADERFUNCTION, &http_transfer::on_header, "head sink");
  opt.set(CURLOPT_HEADERDATA, &t, "head sink");

  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_api::api().slist_append(headers.get(), line.c_str());
    if (!grown) return opt.refuse("header list: out of memory");
    (void)headers.release();  // the list lives on in `grown`
    headers.reset(grown);
  };
  bool has_expect = false;
  for (const auto& [k, v] : req.headers) {
    append(v.empty() ? k + ";" : k + ": " + v);
    if (lower(k) == "expect") has_expect = true;
  }
  if (!has_expect) append("Expect:");
  if (!req.multipart.empty()) {
    auto [type, body] = encode_multipart(req.multipart);
    append("Content-Type: " + type);
    form_body = std::move(body);
  }
  opt.set(CURLOPT_HTTPHEADER, headers.get(), "headers");

  if (!req.multipart.empty()) {
    if (req.method != "POST") opt.set(CURLOPT_CUSTOMREQUEST, req.method.c_str(), "method");
    opt.set(CURLOPT_POSTFIELDS, form_body.data(), "body");
    opt.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size()), "body size");
  } else if (req.method == "GET") {
    opt.set(CURLOPT_HTTPGET, 1L, "method");
  } else if (req.method == "HEAD") {
    opt.set(CURLOPT_NOBODY, 1L, "method");
  } else {
    opt.set(CURLOPT_CUSTOMREQUEST, req.method.c_str(), "method");
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      opt.set(CURLOPT_POSTFIELDS, req.body.data(), "body");
      opt.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()), "body size");
    }
  }
  if (opt.fault()) {
    refused = *opt.fault();
    return;
  }

  mh = lease->multi();
  curl_api::api().multi_add_handle(mh, h);
  // A cancellation wakes the poll at once.
  if (req.cancel) cb_id = req.cancel->on_cancel([mh = mh] { curl_api::api().multi_wakeup(mh); });
  // The first step: on a kept connection the request goes out now.
  going = step();
}

bool HttpCall::State::step() {
  CURLMcode mc = curl_api::api().multi_perform(mh, &running);
  if (mc != CURLM_OK) {
    result = CURLE_FAILED_INIT;
    return false;
  }
  if (req.cancel && req.cancel->is_cancelled()) {
    cancelled = true;
    return false;
  }
  if (req.idle_timeout.count() > 0 && std::chrono::steady_clock::now() - t.last_byte > req.idle_timeout) {
    t.idle_expired = true;
    return false;
  }
  if (req.body_idle_timeout.count() > 0 && t.head_complete &&
      std::chrono::steady_clock::now() - t.last_piece_handled > req.body_idle_timeout) {
    t.body_idle_expired = true;
    return false;
  }
  if (t.in_tail && std::chrono::steady_clock::now() >= t.tail_until) return false;
  return running != 0;
}

expected<HttpResponse, HttpError> HttpCall::State::finish() {
  if (refused) return unexpected(*refused);
  if (loopback) return loopback->finish();
  CURL* h = lease->easy();
  for (bool go_on = going; go_on; go_on = step()) {
    int wait_ms = 200;
    if (t.in_tail) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t.tail_until - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, wait_ms));
    }
    curl_api::api().multi_poll(mh, nullptr, 0, wait_ms, nullptr);
  }
  bool finished = false;
  int msgs = 0;
  while (CURLMsg* m = curl_api::api().multi_info_read(mh, &msgs)) {
    if (m->msg == CURLMSG_DONE) {
      result = m->data.result;
      finished = true;
    }
  }
  if (req.cancel) req.cancel->remove_callback(cb_id);
  // The socket of the connection left open, read while the handle is still
  // in its multi handle (which holds the connection).
  curl_socket_t open_socket = CURL_SOCKET_BAD;
  if (finished && curl_api::api().easy_getinfo(h, CURLINFO_ACTIVESOCKET, &open_socket) != CURLE_OK)
    open_socket = CURL_SOCKET_BAD;
  lease->set_kept_socket(open_socket);
  lib.transfer_ended(h, finished, result);
  curl_api::api().multi_remove_handle(mh, h);

  // An answer that ended within the tail's bounds: its connection is sound.
  if (t.in_tail && finished && result == CURLE_OK && !cancelled) lease->keep();
  if (auto stopped = http_transfer::stopped_by_caller(t, cancelled)) return unexpected(*stopped);
  if (result != CURLE_OK)
    return unexpected(
        HttpError{http_transfer::kind_of(result), curl_api::api().easy_strerror(result), static_cast<int>(result)});

  curl_api::api().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
  char* eff = nullptr;
  curl_api::api().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) t.resp.effective_url = eff;
  lease->keep();
  return std::move(t.resp);
}

HttpCall::HttpCall(std::unique_ptr<State> s) : s_(std::move(s)) {}

HttpCall::~HttpCall() {
  // A call never finished still leaves its multi handle cleanly.
  if (s_ && !s_->done && s_->mh && s_->lease) {
    if (s_->req.cancel) s_->req.cancel->remove_callback(s_->cb_id);
    s_->lib.transfer_ended(s_->lease->easy(), false, CURLE_OK);
    curl_api::api().multi_remove_handle(s_->mh, s_->lease->easy());
  }
}

expected<HttpResponse, HttpError> HttpCall::finish() {
  if (s_->done) return unexpected(HttpError{HttpError::Kind::Other, "the call was finished before", 0});
  auto r = s_->finish();
  s_->done = true;
  s_->lease.reset();  // the handles go back to the pool now, not with the call
  s_->loopback.reset();
  s_->headers.reset();
  s_->lib = curl_api::Lease();  // and libcurl may go once no other request uses it
  return r;
}

std::unique_ptr<HttpCall> http_start(HttpRequest req) {
  auto s = std::make_unique<HttpCall::State>(std::make_unique<HttpRequest>(std::move(req)));
  s->start();
  return std::unique_ptr<HttpCall>(new HttpCall(std::move(s)));
}

expected<HttpResponse, HttpError> http_request(const HttpRequest& req) {
  HttpCall::State s(req);
  s.start();
  auto r = s.finish();
  s.done = true;
  return r;
}

}  // namespace velmora
