/*
 * Turns a raw address into a checked http or https URL, downloads it within a time and size limit,
 * and hands back the body both as received and decoded to UTF-8. Fetch runs normalizeWebURL before
 * the request and once more on the address reached after redirects. hostOf and redactURL work on
 * plain text and can be used without Fetch, which passes transfer errors through redactURL before
 * the caller sees them.
 */
#include "internal/knowledge/fetcher.hpp"

#include <fmt/format.h>

#include <memory>

#include "velmora/common/curl_api.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::kb::knowledge {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/134.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAccept =
    "text/html,application/xhtml+xml,application/xml,text/xml,text/plain;q=0.9,*/*;q=0.8";
constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.7";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Escapes what may not stand in a path (or fragment) as it is; valid
// percent escapes are kept.
std::string escape_component(std::string_view s, bool fragment) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 kAllowed.find(static_cast<char>(c)) != std::string_view::npos || (fragment && c == '?');
    // This test comes before the plain one because '%' is not in kAllowed: "/a b%20c%zz" becomes
    // "/a%20b%20c%25zz", the valid escape copied whole and the lone '%' escaped.
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += s.substr(i, 3);
      i += 2;
      continue;
    }
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct UrlParts {
  std::string scheme, authority, path, query, fragment;
  bool has_query = false, has_fragment = false;
};

// Splits "scheme://authority/path?query#fragment" without changing a byte.
bool split_url(std::string_view s, UrlParts& p) {
  // The first colon ends the scheme, so "localhost:8080" reads as scheme "localhost" with no
  // authority and is turned down later for its empty host.
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  for (char c : s.substr(0, colon)) p.scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return true;  // no authority: no host
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
  // fragment.
  if (std::size_t h = rest.find('#'); h != std::string_view::npos) {
    p.fragment = std::string(rest.substr(h + 1));
    p.has_fragment = true;
    rest = rest.substr(0, h);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    p.has_query = true;
    rest = rest.substr(0, q);
  }
  p.path = std::string(rest);
  return true;
}

// The URL parser of libcurl decides whether the address is usable at all.
bool curl_accepts(const std::string& url) {
  curl_api::Url u;
  return u && u.set(CURLUPART_URL, url.c_str(), CURLU_URLENCODE) == CURLUE_OK;
}

}  // namespace

Result<std::string> normalizeWebURL(std::string_view raw) {
  while (!raw.empty() && is_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_space(raw.back())) raw.remove_suffix(1);
  // Runs after the trimming, so a line break at either end is forgiven while one inside the
  // address is refused.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("invalid url");
  UrlParts p;
  if (!split_url(raw, p) || p.scheme.empty() || hostOf(p.scheme + "://" + p.authority).empty())
    return fail("invalid url");
  if (p.scheme != "http" && p.scheme != "https") return fail("url must be http or https");
  std::string out = p.scheme + "://" + p.authority + escape_component(p.path, false);
  if (p.has_query) out += "?" + p.query;
  if (p.has_fragment) out += "#" + escape_component(p.fragment, true);
  if (!curl_accepts(out)) return fail("invalid url");
  return out;
}

std::string hostOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::string redactURL(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "user:***@";
  out += url.substr(start + at + 1);
  return out;
}

Result<FetchedPage> HTTPFetcher::Fetch(const CancellationToken& ctx, std::string_view url) const {
  auto normalized = normalizeWebURL(url);
  if (!normalized) return fail(normalized.error());

  HttpRequest req;
  req.method = "GET";
  req.url = *normalized;
  req.headers = {{"User-Agent", std::string(kUserAgent)},
                 {"Accept", std::string(kAccept)},
                 {"Accept-Language", std::string(kAcceptLanguage)}};
  req.timeout = timeout_;
  req.connect_timeout = timeout_;
  req.follow_redirects = true;
  req.max_redirects = 10;
  // Pages and feeds go out as a desktop program's downloads do: through the
  // proxy the user's environment names, if any.
  req.environment_proxy = true;
  req.cancel = ctx;

  // The body is read here, at most maxBytes + 1 bytes; a status outside
  // 2xx stops the transfer before its body.
  long status = 0;
  std::string body;
  bool over_limit = false;
  req.on_head = [&](const HttpResponse& head) {
    status = head.status;
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (status < 200 || status > 299) return false;
    // One byte more than the limit may be stored, which is how an overrun shows: with a limit of
    // 10 and 8 bytes held, a piece of 5 adds 3, and 11 > 10 ends the transfer. A body of exactly
    // 10 passes.
    std::size_t room = static_cast<std::size_t>(maxBytes_ + 1) - body.size();
    body.append(piece.substr(0, room));
    if (body.size() > static_cast<std::size_t>(maxBytes_)) {
      over_limit = true;
      return false;
    }
    return true;
  };
  auto res = http_request(req);
  // Tested before res, because stopping in on_body also makes the request fail and the size
  // message would be lost.
  if (over_limit) return fail(fmt::format("response body exceeds {} bytes", maxBytes_));
  if (!res) {
    // A status of 0 means no response head came, so there is no status to report.
    if (res.error().kind == HttpError::Kind::Aborted && (status < 200 || status > 299) && status != 0)
      return fail(fmt::format("fetch url: status {}", status));
    return fail("fetch url: " + redactURL(res.error().message));
  }
  if (res->status < 200 || res->status > 299) return fail(fmt::format("fetch url: status {}", res->status));

  FetchedPage page;
  // A final address that does not normalise falls back to the requested one, so URL is never
  // empty.
  auto final_url = normalizeWebURL(res->effective_url.empty() ? *normalized : res->effective_url);
  page.URL = final_url ? *final_url : *normalized;
  page.ContentType = res->header("content-type");
  Sniffed sniffed = sniffHTMLEncoding(body, page.ContentType);
  page.Body = body.empty() ? std::string() : decodeToUTF8(body, sniffed.encoding);
  page.decided_by = sniffed.source;
  // Moved last, since sniffing and decoding both read body.
  page.raw = std::move(body);
  return page;
}

}  // namespace velmora::kb::knowledge
