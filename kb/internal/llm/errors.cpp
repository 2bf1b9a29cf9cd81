/*
 * Turns an Error into an APIError that holds a kind, a numeric code, the provider and the original
 * error as its cause. AsAPIError and WrapProviderError first look for an APIError already carried
 * and keep its classification. Otherwise classify decides by the typed detail of the error, and by
 * words in its text when no known detail is present. CodeOf supplies the code for each kind.
 */
#include "internal/llm/errors.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/llm/text.hpp"

namespace velmora::kb::llm {

int CodeOf(std::string_view k) {
  static constexpr std::array<std::pair<std::string_view, int>, 10> codes{{
      {kind::InvalidInput, 400},
      {kind::Auth, 4011},
      {kind::Quota, 4012},
      {kind::Forbidden, 4013},
      {kind::RateLimited, 4291},
      {kind::ServerBusy, 5031},
      {kind::UpstreamTimeout, 5041},
      {kind::Network, 5991},
      {kind::Timeout, 5992},
      {kind::Unknown, 500},
  }};
  for (const auto& [name, code] : codes) {
    if (name == k) return code;
  }
  return 500;
}

namespace {

// http stays 0 for failures that did not come with an HTTP status. The cause is a heap copy, so
// the result may outlive the error passed in.
APIError make(std::string_view k, std::string provider, std::string message, const Error& cause, int http = 0) {
  APIError a;
  a.kind = std::string(k);
  a.code = CodeOf(k);
  a.http = http;
  a.provider = std::move(provider);
  a.message = std::move(message);
  a.cause = std::make_shared<const Error>(cause);
  return a;
}

// Exact statuses are tested before the ranges: 504 is an upstream time-out, but 500 falls through
// to server busy. 404 ends as invalid input and 302 as unknown.
std::string_view kind_of_status(int status) {
  switch (status) {
    case 400: return kind::InvalidInput;
    case 401: return kind::Auth;
    case 402: return kind::Quota;
    case 403: return kind::Forbidden;
    case 408: return kind::Timeout;
    case 429: return kind::RateLimited;
    case 502:
    case 503: return kind::ServerBusy;
    case 504: return kind::UpstreamTimeout;
    default: break;
  }
  if (status >= 500) return kind::ServerBusy;
  if (status < 400) return kind::Unknown;
  return kind::InvalidInput;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first match wins, so "429: quota exceeded" is a quota failure and not a rate limit.
std::string_view kind_of_text(const std::string& text) {
  std::string t = to_lower(text);
  if (contains(t, "401") || contains(t, "unauthorized") || contains(t, "invalid api key")) return kind::Auth;
  if (contains(t, "402") || contains(t, "insufficient") || contains(t, "quota")) return kind::Quota;
  if (contains(t, "429") || contains(t, "rate limit")) return kind::RateLimited;
  if (contains(t, "timeout")) return kind::Timeout;
  return kind::Unknown;
}

// A typed detail is more exact than words, so the text is searched last. A StatusFailure with 429,
// for example, becomes rate_limited with code 4291 whatever its body says.
APIError classify(const Error& err, std::string provider) {
  if (auto* c = err.detail_as<ContextFailure>()) {
    return make(kind::Timeout, std::move(provider), c->deadline ? "request timeout" : "request canceled", err);
  }
  if (auto* s = err.detail_as<StatusFailure>()) {
    APIError a = ClassifyHTTPStatus(s->status, fmt::format("error, status code: {}, status: {}, message: {}, body: {}",
                                                           s->status, s->status_text, s->reason, s->body));
    a.provider = std::move(provider);
    a.cause = std::make_shared<const Error>(err);
    return a;
  }
  if (auto* p = err.detail_as<ProviderFailure>()) {
    APIError a = ClassifyHTTPStatus(p->status, p->message);
    a.provider = std::move(provider);
    a.cause = std::make_shared<const Error>(err);
    return a;
  }
  if (auto* t = err.detail_as<TransportFailure>()) {
    if (t->timeout) return make(kind::Timeout, std::move(provider), "i/o timeout", err);
    return make(kind::Network, std::move(provider), err.text(), err);
  }
  return make(kind_of_text(err.text()), std::move(provider), err.text(), err);
}

}  // namespace

// Leaves provider and cause empty; classify fills them in afterwards.
APIError ClassifyHTTPStatus(int status, std::string message) {
  APIError a;
  a.kind = std::string(kind_of_status(status));
  a.code = CodeOf(a.kind);
  a.http = status;
  a.message = std::move(message);
  return a;
}

APIError AsAPIError(const Error& err) {
  if (auto* a = err.detail_as<APIError>()) return *a;
  return classify(err, "");
}

// Works on a copy because err is const. A provider that is already set stays, so the name given
// closest to the failure survives outer calls.
Error WrapProviderError(std::string_view provider, const Error& err) {
  if (auto* a = err.detail_as<APIError>()) {
    APIError out = *a;
    if (out.provider.empty()) out.provider = std::string(provider);
    return out.ToError();
  }
  return classify(err, std::string(provider)).ToError();
}

}  // namespace velmora::kb::llm
