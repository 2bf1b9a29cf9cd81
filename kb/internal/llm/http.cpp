/*
 * Sends provider requests through libcurl with an optional proxy, and turns failures into Errors
 * that carry typed details for the classification. NewHTTPClient checks a proxy text and rewrites
 * it into the form the client stores. Start applies the limits and launches the request, Finish
 * waits for the answer, and Do is one after the other. A context that is already over is noted in
 * Start but reported by Finish, so both ways of calling give the same failures. The redaction
 * helpers cut or mask user information in URLs meant for texts.
 */
#include "internal/llm/http.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "internal/llm/errors.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/curl_api.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::llm {

namespace {

// The has_ flags tell a part that is missing from one that is present but empty.
struct UrlParts {
  std::string scheme, user, password, host, port;
  bool has_user = false, has_password = false;
};

// `flags` CURLU_URLDECODE gives the user and password decoded; without it
// they are as written in the text.
std::optional<UrlParts> parse_url(std::string_view text, unsigned flags = CURLU_URLDECODE) {
  curl_api::Url u;
  if (!u) return std::nullopt;
  std::string t(text);
  if (u.set(CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts p;
  p.scheme = to_lower(u.get(CURLUPART_SCHEME).value_or(""));
  p.host = u.get(CURLUPART_HOST).value_or("");
  p.port = u.get(CURLUPART_PORT).value_or("");
  if (auto user = u.get(CURLUPART_USER, flags)) {
    p.user = *user;
    p.has_user = true;
  }
  if (auto pw = u.get(CURLUPART_PASSWORD, flags)) {
    p.password = *pw;
    p.has_password = true;
  }
  return p;
}

// Where the user information of `url` sits in its text ("user:pw@" with its
// "@"), from the parts as written; nullopt without one.
struct UserInfoSpan {
  std::size_t begin, end;  // end is past the "@"
  UrlParts parts;
};
std::optional<UserInfoSpan> user_info_span(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto p = parse_url(url, 0);
  if (!p || (!p->has_user && !p->has_password)) return std::nullopt;
  std::size_t begin = scheme_end + 3;
  std::string written = p->user + (p->has_password ? ":" + p->password : std::string()) + "@";
  if (url.substr(begin, written.size()) == written) return UserInfoSpan{begin, begin + written.size(), std::move(*p)};
  // Written in a form that the parts do not repeat: up to the "@" before the host.
  auto at = url.find("@" + p->host, begin);
  if (at == std::string_view::npos) at = url.rfind('@');
  return UserInfoSpan{begin, at + 1, std::move(*p)};
}

// Gives the method as failure texts show it: GET becomes Get. The arithmetic on the first
// character presumes a letter.
std::string title_case(std::string_view method) {
  std::string m = to_lower(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

}  // namespace

bool HasUserInfo(std::string_view url) {
  auto p = parse_url(trim_unicode_space(url), 0);
  return p && (p->has_user || p->has_password);
}

std::string RedactURL(std::string_view url) {
  // User information ends at an "@"; a URL without one is as it is.
  if (url.find('@') == std::string_view::npos) return std::string(url);
  auto span = user_info_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->begin)) + std::string(url.substr(span->end));
}

std::string RedactProxy(std::string_view proxy) {
  std::string t = trim_space(proxy);
  auto span = user_info_span(t);
  if (!span) return t;
  std::string masked = span->parts.has_password ? span->parts.user + ":****@" : std::string("****@");
  return t.substr(0, span->begin) + masked + t.substr(span->end);
}

// An empty proxy text is a valid choice and gives a direct client; the errors concern only a text
// that is present.
Result<HTTPClient> NewHTTPClient(std::string_view proxy) {
  std::string text = trim_space(proxy);
  if (text.empty()) return HTTPClient();
  auto p = parse_url(text);
  if (!p || p->host.empty()) return fail("proxy is invalid");
  std::string scheme;
  std::string default_port;
  if (p->scheme == "http" || p->scheme == "https") {
    scheme = p->scheme;
    default_port = p->scheme == "http" ? "80" : "443";
  } else if (p->scheme == "socks5" || p->scheme == "socks5h") {
    // Host names are resolved by the proxy in both forms.
    scheme = "socks5h";
    default_port = "1080";
  } else {
    return fail("proxy scheme must be http, https, socks5, or socks5h");
  }
  std::string curl_proxy = scheme + "://";
  if (p->has_user) {
    // parse_url decoded the credentials, so they are encoded again here; a raw "@" or ":" in a
    // password would otherwise shift the borders of the URL.
    curl_proxy += url_encode(p->user);
    if (p->has_password) curl_proxy += ":" + url_encode(p->password);
    curl_proxy += "@";
  }
  curl_proxy += p->host + ":" + (p->port.empty() ? default_port : p->port);
  return HTTPClient(std::move(curl_proxy));
}

namespace {

Error context_failure(const std::string& op, const std::string& url, bool deadline) {
  return WithDetail(fmt::format("{} \"{}\": {}", op, url, deadline ? "context deadline exceeded" : "context canceled"),
                    ContextFailure{deadline});
}

}  // namespace

// Overwrites the proxy, redirect and timeout settings of the request, so values set there by the
// caller have no effect; a non-zero max_body is kept.
HTTPCall HTTPClient::Start(const CancellationToken& ctx, HttpRequest req) const {
  HTTPCall c;
  c.ctx_ = ctx;
  c.op_ = title_case(req.method);
  c.url_ = RedactURL(req.url);
  // Cancellation is tested before the deadline, so a context that is both is reported as canceled.
  if (ctx.is_cancelled()) {
    c.early_ = context_failure(c.op_, c.url_, false);
    return c;
  }
  if (ctx.deadline_passed()) {
    c.early_ = context_failure(c.op_, c.url_, true);
    return c;
  }

  req.proxy = proxy_;
  req.proxy_loopback = !proxy_.empty();
  req.follow_redirects = true;
  req.max_redirects = 10;
  req.timeout = timeout;
  if (req.max_body == 0) req.max_body = kMaxAnswerBytes;
  // The shorter of the client's timeout and the time left applies: 60000 ms with 5000 ms left
  // gives 5000. A remainder of 0 is raised to 1 ms, because a timeout of zero or less counts as no
  // limit here.
  if (auto left = ctx.remaining(); left && (req.timeout.count() <= 0 || *left < req.timeout)) {
    req.timeout = std::max(*left, std::chrono::milliseconds(1));
  }
  if (req.connect_timeout > req.timeout) req.connect_timeout = req.timeout;
  req.cancel = ctx;
  c.call_ = http_start(std::move(req));
  return c;
}

// The call object is released after the first use, so a second Finish gets an error; an early
// failure is returned again each time.
Result<HttpResponse> HTTPCall::Finish() {
  if (early_) return fail(*early_);
  if (!call_) return fail("the call was finished before");
  auto res = call_->finish();
  call_.reset();
  if (res) return std::move(*res);
  const HttpError& e = res.error();
  if (e.kind == HttpError::Kind::Cancelled) return fail(context_failure(op_, url_, false));
  // A timeout counts as the caller's deadline only if that deadline has passed; otherwise the
  // client's own limit ran out and it becomes a TransportFailure with timeout set.
  if (e.kind == HttpError::Kind::Timeout && ctx_.deadline_passed()) return fail(context_failure(op_, url_, true));
  TransportFailure t{op_, url_, e.message, e.kind == HttpError::Kind::Timeout, e.kind};
  if (t.timeout) t.cause = "Client.Timeout exceeded: " + e.message;
  // Built before t is moved into the error, since it reads t.cause.
  std::string text = fmt::format("{} \"{}\": {}", op_, url_, t.cause);
  return fail(WithDetail(std::move(text), std::move(t)));
}

Result<HttpResponse> HTTPClient::Do(const CancellationToken& ctx, HttpRequest req) const {
  return Start(ctx, std::move(req)).Finish();
}

}  // namespace velmora::kb::llm
