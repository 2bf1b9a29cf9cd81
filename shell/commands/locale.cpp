/*
 * Asks a geolocation service, through a given proxy, where that proxy's exit lies, and turns the
 * answer into language and time-zone settings. The proxy description is first checked and
 * assembled into one address, and a refusal there ends the work before any traffic. The request's
 * callbacks then record status and body in local variables, which are examined in a fixed order
 * once the request returns. The country code selects a language tag, and that tag in turn yields
 * the Accept-Language value.
 */
#include "shell/commands/locale.hpp"

#include <algorithm>

#include "velmora/common/http_client.hpp"
#include "velmora/common/http_status.hpp"

namespace velmora::shell {

namespace {

struct GeoIpResponse {
  std::string timezone;
  std::string countryCode;
};

// Limit of 65536 bytes for the answer, which is expected to hold two short fields.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

}  // namespace

namespace json {
VELMORA_RECORD(GeoIpResponse, dflt<&T::timezone>("timezone"), dflt<&T::countryCode>("countryCode"))
}  // namespace json

std::string country_to_lang(std::string_view code) {
  struct Row {
    std::initializer_list<std::string_view> codes;
    std::string_view tag;
  };
  // Several countries may share a tag, so CH gives "de" and MX gives "es". A new code belongs in
  // one row, as the first match wins.
  static const Row kRows[] = {
      {{"CN"}, "zh-CN"}, {{"TW", "HK", "MO"}, "zh-TW"}, {{"JP"}, "ja"}, {{"KR"}, "ko"},
      {{"US", "GB", "AU", "CA", "NZ"}, "en-US"}, {{"DE", "AT", "CH"}, "de"}, {{"FR", "BE"}, "fr"},
      {{"ES", "MX", "AR", "CO", "CL"}, "es"}, {{"PT", "BR"}, "pt-BR"}, {{"IT"}, "it"}, {{"RU", "BY", "KZ"}, "ru"},
      {{"TH"}, "th"}, {{"VN"}, "vi"}, {{"ID"}, "id"}, {{"TR"}, "tr"}, {{"PL"}, "pl"}, {{"NL"}, "nl"},
      {{"SE"}, "sv"}, {{"NO"}, "nb"}, {{"FI"}, "fi"}, {{"DK"}, "da"}, {{"CZ"}, "cs"}, {{"RO"}, "ro"},
      {{"HU"}, "hu"}, {{"EL", "GR"}, "el"}, {{"IL"}, "he"}, {{"SA", "AE", "EG"}, "ar"}, {{"IN"}, "hi"},
      {{"PH"}, "fil"}, {{"MY", "SG"}, "ms"},
  };
  // All codes in the table have two letters, so other lengths skip the search. Case matters: "cn"
  // is not found and ends at the English default.
  if (code.size() == 2)
    for (const auto& row : kRows)
      for (auto c : row.codes)
        if (c == code) return std::string(row.tag);
  return "en-US";
}

std::string accept_lang_for(std::string_view tag) {
  if (tag == "en" || tag == "en-US") return "en-US,en;q=0.9";
  // The part before the hyphen is the primary language, so "zh-CN" gives
  // "zh-CN,zh,en-US;q=0.8,en;q=0.7". Without a hyphen, find returns npos and the whole tag is
  // taken.
  std::string_view primary = tag.substr(0, tag.find('-'));
  return std::string(tag) + "," + std::string(primary) + ",en-US;q=0.8,en;q=0.7";
}

AppResult<std::string> proxy_address(const ProxyInput& p) {
  auto refuse = [](const char* why) { return unexpected(AppError::message(std::string("代理配置无效：") + why)); };
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (auto s : kSchemes) known = known || p.scheme == s;
  if (!known) return refuse("不支持的代理协议");
  if (p.host.empty()) return refuse("代理主机为空");
  // These characters would end or shift the host part of the assembled address. The loop reads
  // unsigned bytes, so values above 0x7F do not turn negative and fall under the first test.
  for (unsigned char c : p.host)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '@' || c == '?' || c == '#') return refuse("代理主机含有非法字符");
  std::string host = p.host;
  bool bracketed = host.front() == '[' && host.back() == ']';
  // A colon in the host means an IPv6 literal, which needs brackets because the port follows after
  // another colon: "::1" with port 1080 becomes "[::1]:1080".
  if (host.find(':') != std::string::npos && !bracketed) host = "[" + host + "]";
  std::string out = p.scheme + "://";
  if (p.username && !p.username->empty() && p.password) {
    // The client drops a proxy whose credentials hold a control character
    // and would go direct: such credentials are refused here.
    auto control = [](const std::string& s) {
      return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
    };
    if (control(*p.username) || control(*p.password)) return refuse("代理用户名或密码含有控制字符");
    // Encoding keeps a ":" or "@" inside the credentials from being read as a separator. The
    // password "p@1" goes in as "p%401".
    out += url_encode(*p.username) + ":" + url_encode(*p.password) + "@";
  }
  out += host + ":" + std::to_string(p.port);
  // The pieces were checked one by one; this last test judges the finished address as a whole.
  if (auto why = proxy_address_fault(out)) return refuse(why->c_str());
  return out;
}

AppResult<LocaleGuess> detect_locale_via_proxy(const ProxyInput& proxy, const std::string& geolocation_host,
                                               std::chrono::milliseconds time_limit) {
  auto address = proxy_address(proxy);
  if (!address) return unexpected(address.error());
  HttpRequest req;
  req.url = "http://" + geolocation_host + "/json/?fields=timezone,countryCode";
  req.proxy = *address;
  req.proxy_loopback = true;  // every request through the proxy, loopback targets too
  req.timeout = time_limit;
  req.connect_timeout = time_limit;
  // These variables outlive the callbacks, so what was learned from the head is still known when
  // the request itself returns an error.
  bool head_seen = false;
  long status = 0;
  bool challenge = false;
  bool too_large = false;
  std::string body;
  req.on_head = [&](const HttpResponse& head) {
    head_seen = true;
    status = head.status;
    // An authentication challenge is the proxy refusing the credentials
    // (407, or the 401 some proxies send), not the service's answer.
    challenge = status == 407 || (status == 401 && !head.header("www-authenticate").empty());
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (challenge) return false;
    // Tested before the append, so body stays within the limit: exactly 65536 bytes are accepted,
    // one more stops the transfer.
    if (body.size() + piece.size() > kMaxAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto res = http_request(req);
  // The callbacks' findings come before the general error, since a transfer they stopped may look
  // like a plain failure. If the head callback saw no status, 407 is reported.
  if (challenge || (res && res->status == 407))
    return unexpected(AppError::message("GeoIP 请求失败：HTTP " + http_status_text(status ? status : 407)));
  if (too_large)
    return unexpected(AppError::message("解析 GeoIP 响应失败：响应超过 " + std::to_string(kMaxAnswerBytes) + " 字节"));
  if (!res) {
    // A failure after the head arrived is worded as a broken answer, an earlier one as a failed
    // request.
    const char* prefix = head_seen ? "解析 GeoIP 响应失败：" : "GeoIP 请求失败：";
    return unexpected(AppError::message(prefix + res.error().message));
  }
  auto geo = json::read_text<GeoIpResponse>(body);
  if (!geo) return unexpected(AppError::message("解析 GeoIP 响应失败：" + geo.error()));
  LocaleGuess g;
  g.lang = country_to_lang(geo->countryCode);
  g.accept_lang = accept_lang_for(g.lang);
  g.timezone = geo->timezone;
  return g;
}

}  // namespace velmora::shell
