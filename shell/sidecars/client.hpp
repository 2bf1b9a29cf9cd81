#pragma once
// The client value for one local service (base address and token, copied
// when a command starts) and its request forms: GET, GET with a query,
// DELETE, POST and PUT with a JSON body, POST with a multipart form. Each
// form sends one request, reads the whole answer as text whatever its
// status, reads the envelope and applies the success rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/models/app_error.hpp"
#include "shell/models/category.hpp"
#include "shell/models/data_transfer.hpp"
#include "shell/models/envelope.hpp"
#include "shell/models/json/record.hpp"
#include "shell/models/kb.hpp"
#include "shell/models/user.hpp"
#include "velmora/common/cancellation.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::shell {

struct AppState;

struct DaemonClient {
  std::string base_url;  // "http://127.0.0.1:<port>", no trailing slash
  std::string token;     // sent unchanged as Authorization
  // Aborts a request in flight when cancelled (optional).
  std::optional<CancellationToken> cancel;
  // Limit of the connection set-up; zero means none.
  std::chrono::milliseconds connect_timeout{0};

  // One request; the answer body decoded to text. Failures are the
  // "请求失败: " and "读取响应失败: " messages.
  AppResult<std::string> send(std::string_view method, std::string_view url, std::string body = {},
                              std::vector<MultipartPart> form = {}, bool json_body = false) const;
};

// Never fails; every proxy is off (configured and system ones alike).
DaemonClient new_daemon_client(std::uint16_t port, std::string token);

// The backend's client: ServerNotStarted while no token is recorded; port
// 8910 when none is.
AppResult<DaemonClient> daemon_client_from_state(AppState& state);

// False for a text with control characters, which no header may carry.
bool valid_header_value(std::string_view v);

// A path segment taken from the page, percent-encoded so that it stays one
// segment; a lone "." or ".." is encoded too, so that no URL parser drops it
// as a dot segment.
std::string path_segment(std::string_view text);

// Decodes an answer body: a byte-order mark, else the charset of the
// content type, else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

namespace detail {
template <class T>
AppResult<std::optional<T>> read_answer(AppResult<std::string>&& text) {
  if (!text) return unexpected(std::move(text.error()));
  auto env = parse_daemon_response<T>(*text);
  if (!env) return unexpected(AppError::message("响应解析失败: " + env.error()));
  return into_result(std::move(*env));
}

template <class B>
std::string body_text(const B& body) {
  return json::to_json_text(body);
}
}  // namespace detail

template <class T = nlohmann::json>
AppResult<std::optional<T>> get_json(const DaemonClient& c, std::string_view path) {
  return detail::read_answer<T>(c.send("GET", c.base_url + std::string(path)));
}

namespace detail {
// The reply of a list answer read whole: the exact failure text, or the
// JSON list of `convert(Raw&&)` for each element (none gives []).
template <class Raw, class Convert>
AppResult<std::string> list_reply_carefully(AppResult<std::string>&& text, std::string& reply, Convert&& convert) {
  auto whole = read_answer<std::vector<Raw>>(std::move(text));
  if (!whole) return unexpected(std::move(whole.error()));
  reply.assign(1, '[');
  json::Writer w(reply);
  if (*whole)
    for (Raw& raw : **whole) {
      if (reply.size() > 1) w.put(',');
      auto item = convert(std::move(raw));
      json::Codec<decltype(item)>::write(w, item);
    }
  w.put(']');
  return std::move(reply);
}

// One pass over a success answer whose data is a list, null or absent:
// `write_item(TextReader&, Writer&)` reads each element where it stands and
// writes its item into `reply`, which becomes the JSON list. False as
// read_envelope_with, for a failure code and whenever write_item declines;
// `reply` then holds nothing of use.
template <class WriteItem>
bool write_list_in_one_pass(std::string_view text, std::string& reply, WriteItem&& write_item) {
  // After the first items, room for the rest at the ratio of item bytes to
  // element bytes seen so far, so that the reply is not copied as it grows.
  constexpr std::size_t kEstimateAfter = 16;
  reply.assign(1, '[');
  json::Writer w(reply);
  std::int32_t code = 0;
  std::string msg;
  bool ok = read_envelope_with(text, code, msg, [&](json::TextReader& r) {
    int c = r.peek_ws();
    if (c == 'n') return r.read_null();
    if (c != '[' || !r.enter()) return false;
    r.advance();
    const std::size_t begin = r.pos();
    std::size_t count = 0;
    bool first = true, done = false;
    for (;;) {
      if (!r.next_element(first, done)) return false;
      if (done) break;
      if (count++ == kEstimateAfter) {
        const std::size_t read = r.pos() - begin, rest = text.size() - r.pos();
        reply.reserve(reply.size() + static_cast<std::size_t>(static_cast<double>(reply.size()) / read * rest) + 64);
      }
      if (count > 1) w.put(',');
      if (!write_item(r, w)) return false;
    }
    r.leave();
    return true;
  });
  w.put(']');
  return ok && is_success_code(code);
}
}  // namespace detail

// GET of a list: the reply is the JSON list of `convert(Raw&&)` for each
// element of the answer's data (none gives []). The usual answer is read in
// one pass that writes each item as soon as its element is read; any other
// is read whole, which gives the exact failure text.
template <class Raw, class Convert>
AppResult<std::string> get_list_reply(const DaemonClient& c, std::string_view path, Convert&& convert) {
  auto text = c.send("GET", c.base_url + std::string(path));
  if (!text) return unexpected(std::move(text.error()));
  std::string reply;
  reply.reserve(text->size());
  json::Writer w(reply);
  auto put_item = [&](Raw& raw) {
    if (reply.size() > 1) w.put(',');
    auto item = convert(std::move(raw));
    json::Codec<decltype(item)>::write(w, item);
  };
  w.put('[');
  if (!detail::read_list_answer_in_one_pass<Raw>(*text, put_item))
    return detail::list_reply_carefully<Raw>(std::move(text), reply, convert);
  w.put(']');
  return reply;
}

namespace detail {
// The reply of a list answer, each item written straight from the text by
// `write_item` (see write_list_in_one_pass); an answer it declines is read
// whole as a list of Raw and converted.
template <class Raw, class WriteItem, class Convert>
AppResult<std::string> list_reply_direct(AppResult<std::string>&& text, WriteItem&& write_item, Convert&& convert) {
  if (!text) return unexpected(std::move(text.error()));
  std::string reply;
  if (write_list_in_one_pass(*text, reply, write_item)) return reply;
  return list_reply_carefully<Raw>(std::move(text), reply, convert);
}
}  // namespace detail

// As get_list_reply, with each item written straight from the answer text.
template <class Raw, class WriteItem, class Convert>
AppResult<std::string> get_list_reply_direct(const DaemonClient& c, std::string_view path, WriteItem&& write_item,
                                             Convert&& convert) {
  return detail::list_reply_direct<Raw>(c.send("GET", c.base_url + std::string(path)), write_item, convert);
}

// The URL is the base, "/", the path without one leading "/", and "?query"
// only when the query is not empty.
std::string url_with_query(const DaemonClient& c, std::string_view path, std::string_view query);

template <class T = nlohmann::json>
AppResult<std::optional<T>> get_json_with_query(const DaemonClient& c, std::string_view path, std::string_view query) {
  return detail::read_answer<T>(c.send("GET", url_with_query(c, path, query)));
}

template <class T = nlohmann::json>
AppResult<std::optional<T>> delete_json(const DaemonClient& c, std::string_view path) {
  return detail::read_answer<T>(c.send("DELETE", c.base_url + std::string(path)));
}

template <class T = nlohmann::json, class B>
AppResult<std::optional<T>> post_json(const DaemonClient& c, std::string_view path, const B& body) {
  return detail::read_answer<T>(c.send("POST", c.base_url + std::string(path), detail::body_text(body), {}, true));
}

template <class T = nlohmann::json, class B>
AppResult<std::optional<T>> put_json(const DaemonClient& c, std::string_view path, const B& body) {
  return detail::read_answer<T>(c.send("PUT", c.base_url + std::string(path), detail::body_text(body), {}, true));
}

template <class T = std::string>
AppResult<std::optional<T>> post_multipart(const DaemonClient& c, std::string_view path,
                                           std::vector<MultipartPart> form) {
  return detail::read_answer<T>(c.send("POST", c.base_url + std::string(path), {}, std::move(form)));
}

// ---- bindings of the forms to the backend's records -------------------

// POST with the body `AuthUrlBody` ({} without a proxy); `data` read as text.
AppResult<std::optional<std::string>> post_json_proxy_url(const DaemonClient& c, std::string_view path,
                                                          const std::optional<std::string>& proxy);

// GET; `data` read as the signed-in user.
AppResult<std::optional<UserInfo>> get_json_user_info(const DaemonClient& c, std::string_view path);

// POST with a JSON value (the data import and export requests); `data` read
// as the run's summary.
AppResult<std::optional<MultiTableResult>> post_json_multi_table(const DaemonClient& c, std::string_view path,
                                                                 const nlohmann::json& body);

// POST with a category's name and description; `data` read as the category.
AppResult<std::optional<CategoryRaw>> post_json_category(const DaemonClient& c, std::string_view path,
                                                         const CategoryInput& body);

// ---- query texts ------------------------------------------------------

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

QueryPairs push_query_text(QueryPairs q, std::string_view key, const std::optional<std::string>& v);
QueryPairs push_query_bool(QueryPairs q, std::string_view key, std::optional<bool> v);
QueryPairs push_query_u8(QueryPairs q, std::string_view key, std::optional<std::uint8_t> v);
QueryPairs push_query_i32(QueryPairs q, std::string_view key, std::optional<std::int32_t> v);
QueryPairs push_query_u32(QueryPairs q, std::string_view key, std::optional<std::uint32_t> v);
QueryPairs push_query_i64(QueryPairs q, std::string_view key, std::optional<std::int64_t> v);
QueryPairs push_query_u64(QueryPairs q, std::string_view key, std::optional<std::uint64_t> v);
QueryPairs push_query_u64_each(QueryPairs q, std::string_view key, const std::vector<std::uint64_t>& v);

// key=value pairs joined with "&", both percent-encoded (RFC 3986 unreserved
// characters kept).
std::string build_query(const QueryPairs& q);

// ---- knowledge-base bindings ------------------------------------------

struct LLMConfigBody;

// POST with an LLMConfigBody: all 16 keys in declaration order.
AppResult<std::optional<RawJson>> post_json_llm_config(const DaemonClient& c, std::string_view path,
                                                       const LLMConfigBody& body);

}  // namespace velmora::shell
