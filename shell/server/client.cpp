/*
 * Sends requests to the backend on the loopback address and turns the answers into UTF-8 text. A
 * client is made from a port and token, or from the application state; url_with_query joins its
 * base URL with a path and the text from build_query, and send performs the request. The query
 * helpers take the pair list by value and return it, so calls can be chained before build_query
 * encodes the result. send itself does not examine the HTTP status.
 */
#include "shell/server/client.hpp"

#include <iconv.h>

#include <fmt/format.h>

#include <cctype>

#include "shell/models/proxy.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

// Percent-encodes what a URL may not hold as it stands (control
// characters, space, quotes, angle brackets, braces, back quote, non-ASCII)
// and drops a fragment, as a URL parser does when the request is made.
std::string normalize_url(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // The fragment is cut off first, so the loop below never meets a '#'.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    // '%' is deliberately absent from this set: escapes made earlier by url_encode or path_segment
    // pass through, so "%2E" does not turn into "%252E".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "%20", and the two bytes of "é" become "%C3%A9".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Finds the charset parameter in lower case and without quotes, or returns an empty string when
// there is none. For `text/html; Charset="GBK"; x=1`, the text after the key is `"gbk"; x=1`, the
// cut at the semicolon leaves `"gbk"`, and removing the quotes gives `gbk`.
std::string charset_of(std::string_view content_type) {
  std::string ct = lower(content_type);
  auto p = ct.find("charset=");
  if (p == std::string::npos) return {};
  std::string cs = ct.substr(p + 8);
  if (auto semi = cs.find(';'); semi != std::string::npos) cs.resize(semi);
  while (!cs.empty() && (cs.back() == ' ' || cs.back() == '\t')) cs.pop_back();
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

// Converts with iconv, replacing bytes it refuses; nullopt when the
// encoding is unknown.
std::optional<std::string> iconv_lossy(std::string_view in, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::string buf(4096, '\0');
  // iconv takes a non-const pointer to its input but only moves the pointer, so the cast does not
  // lead to writes into the caller's text.
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    // Each call advances src and dst and lowers left and room, so whatever was converted before a
    // stop is kept by the append below, on failure too.
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), static_cast<size_t>(dst - buf.data()));
    if (r == static_cast<size_t>(-1)) {
      // The output buffer was full, which is no fault of the input; its contents are already
      // appended, so the next turn goes on from src with an empty buffer.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (truncated tail): one byte becomes U+FFFD.
      out.append("\xEF\xBF\xBD");
      ++src;
      --left;
      // Returns the descriptor to its initial shift state, so that a stateful encoding does not
      // carry its state past the skipped byte.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return utf8_lossy(out);
}

// True when the body decodes to itself: no byte-order mark, UTF-8 by its
// content type (or none named) and well-formed.
bool utf8_as_it_stands(std::string_view body, std::string_view content_type) {
  // A body with a byte-order mark needs the mark removed, or a UTF-16 conversion, so it cannot be
  // passed on unchanged.
  if (body.starts_with("\xEF\xBB\xBF") || body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return false;
  std::string cs = charset_of(content_type);
  return (cs.empty() || cs == "utf-8" || cs == "utf8") && utf8_valid(body);
}

}  // namespace

// A byte-order mark outranks the charset in the content type. Without a mark the named charset
// decides, and UTF-8 is assumed when none is named.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return utf16_lossy(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return utf16_lossy(body.substr(2), true);
  std::string cs = charset_of(content_type);
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return utf8_lossy(body);
  if (cs == "utf-16le") return utf16_lossy(body, false);
  // Plain "utf-16" without a mark is read as big-endian; little-endian needs its mark or the
  // explicit "utf-16le".
  if (cs == "utf-16be" || cs == "utf-16") return utf16_lossy(body, true);
  // An encoding iconv does not know falls back to UTF-8 with replacements, so decoding always
  // yields some text instead of an error.
  if (auto converted = iconv_lossy(body, cs)) return std::move(*converted);
  return utf8_lossy(body);
}

// Performs one request and returns the decoded body, or an error whose text tells a request that
// failed from an answer that could not be read. The messages quote the normalized URL, not the one
// passed in.
AppResult<std::string> DaemonClient::send(std::string_view method, std::string_view url, std::string body,
                                          std::vector<MultipartPart> form, bool json_body) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = normalize_url(url);
  // Checked before the header is built, because a line break in the token would end the
  // Authorization line early.
  if (!valid_header_value(token))
    return unexpected(AppError::message(
        fmt::format("请求失败: builder error for url ({}): the token is not a valid header value", req.url)));
  req.headers.emplace_back("Authorization", token);
  if (json_body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.multipart = std::move(form);
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = connect_timeout;
  req.proxy.clear();
  req.cancel = cancel;
  auto resp = http_request(req);
  if (!resp) {
    const HttpError& e = resp.error();
    // 18: transfer closed with outstanding data; 61: bad content encoding.
    if (e.curl_code == 18 || e.curl_code == 61)
      return unexpected(AppError::message(
          fmt::format("读取响应失败: error decoding response body for url ({}): {}", req.url, e.message)));
    return unexpected(
        AppError::message(fmt::format("请求失败: error sending request for url ({}): {}", req.url, e.message)));
  }
  std::string content_type = resp->header("content-type");
  // The common case moves the body out without copying or converting it.
  if (utf8_as_it_stands(resp->body, content_type)) return std::move(resp->body);
  return decode_body_text(resp->body, content_type);
}

// Refuses control characters except tab, and DEL. Bytes from 0x80 up pass, so non-ASCII text is
// accepted.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

DaemonClient new_daemon_client(std::uint16_t port, std::string token) {
  DaemonClient c;
  c.base_url = fmt::format("http://127.0.0.1:{}", port);
  // Trimming comes first, so a token with a trailing newline does not fail valid_header_value in
  // send.
  c.token = std::string(trim_unicode_space(token));
  return c;
}

// Makes a snapshot: the client holds its own token and port, so later changes to the state do not
// reach a client already made. Without a token the server counts as not started, while a missing
// port just means the default one.
AppResult<DaemonClient> daemon_client_from_state(AppState& state) {
  auto b = state.backend.lock();
  if (!b->auth) return unexpected(AppError::server_not_started());
  return new_daemon_client(b->port.value_or(kDefaultBackendPort), *b->auth);
}

// As whole segments, "." and ".." mean steps within a path, so they are written as escapes; other
// text goes through url_encode.
std::string path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return url_encode(text);
}

std::string url_with_query(const DaemonClient& c, std::string_view path, std::string_view query) {
  // Drops one leading slash because one is added below: "/a" and "a" both give base_url + "/a".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url = c.base_url + "/" + std::string(path);
  if (!query.empty()) {
    url.push_back('?');
    url.append(query);
  }
  return url;
}

// ---- bindings of the forms to the backend's records -------------------

AppResult<std::optional<std::string>> post_json_proxy_url(const DaemonClient& c, std::string_view path,
                                                          const std::optional<std::string>& proxy) {
  // The body is sent even without a proxy; the empty optional is then wrapped in AuthUrlBody.
  return post_json<std::string>(c, path, AuthUrlBody{proxy});
}

AppResult<std::optional<UserInfo>> get_json_user_info(const DaemonClient& c, std::string_view path) {
  return get_json<UserInfo>(c, path);
}

AppResult<std::optional<MultiTableResult>> post_json_multi_table(const DaemonClient& c, std::string_view path,
                                                                 const nlohmann::json& body) {
  return post_json<MultiTableResult>(c, path, body);
}

AppResult<std::optional<CategoryRaw>> post_json_category(const DaemonClient& c, std::string_view path,
                                                         const CategoryInput& body) {
  return post_json<CategoryRaw>(c, path, body);
}

namespace {
template <class I>
QueryPairs push_number(QueryPairs q, std::string_view key, std::optional<I> v) {
  // Only a missing value is left out; zero is a value and is sent as "0".
  if (v) q.emplace_back(std::string(key), fmt::format("{}", *v));
  return q;
}
}  // namespace

QueryPairs push_query_text(QueryPairs q, std::string_view key, const std::optional<std::string>& v) {
  if (v) q.emplace_back(std::string(key), *v);
  return q;
}
QueryPairs push_query_bool(QueryPairs q, std::string_view key, std::optional<bool> v) {
  // False is sent as "false", so the backend can tell it from a parameter that was not given.
  if (v) q.emplace_back(std::string(key), *v ? "true" : "false");
  return q;
}
QueryPairs push_query_u8(QueryPairs q, std::string_view key, std::optional<std::uint8_t> v) {
  // Widened to unsigned before formatting, with an empty optional kept empty.
  return push_number(std::move(q), key, v ? std::optional<unsigned>(*v) : std::nullopt);
}
QueryPairs push_query_i32(QueryPairs q, std::string_view key, std::optional<std::int32_t> v) {
  return push_number(std::move(q), key, v);
}
QueryPairs push_query_u32(QueryPairs q, std::string_view key, std::optional<std::uint32_t> v) {
  return push_number(std::move(q), key, v);
}
QueryPairs push_query_i64(QueryPairs q, std::string_view key, std::optional<std::int64_t> v) {
  return push_number(std::move(q), key, v);
}
QueryPairs push_query_u64(QueryPairs q, std::string_view key, std::optional<std::uint64_t> v) {
  return push_number(std::move(q), key, v);
}
// Repeats the key for each number: key "id" with 3 and 5 ends up as "id=3&id=5", and an empty list
// adds nothing.
QueryPairs push_query_u64_each(QueryPairs q, std::string_view key, const std::vector<std::uint64_t>& v) {
  for (auto x : v) q.emplace_back(std::string(key), fmt::format("{}", x));
  return q;
}

// Encodes keys and values separately, so an '&' or '=' inside them cannot be taken for a
// separator. The leading '?' is left to url_with_query, which adds it only for a non-empty query.
std::string build_query(const QueryPairs& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

// ---- knowledge-base bindings ------------------------------------------

AppResult<std::optional<RawJson>> post_json_llm_config(const DaemonClient& c, std::string_view path,
                                                             const LLMConfigBody& body) {
  return post_json<RawJson>(c, path, body);
}

}  // namespace velmora::shell
