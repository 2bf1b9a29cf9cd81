#pragma once
// The answer envelope of both local services: `code`, `msg` and an optional
// `data`. The envelope is read in one pass; `data` is kept as a span of the
// text and read as the caller's type only when `code` is a success, so a
// failing answer reports its `msg` whatever its `data` holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"
#include "shell/models/json/record.hpp"

namespace velmora::shell {

template <class T>
struct DaemonResponse {
  std::int32_t code = 0;
  std::string msg;
  std::optional<T> data;
};

inline bool is_success_code(std::int32_t code) { return code == 200 || code == 0; }

namespace json {

// A well-formed JSON value left unread: its place in the text.
struct RawSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

template <>
struct Codec<RawSpan> {
  static bool read(TextReader& r, RawSpan& out) {
    r.peek_ws();
    out.begin = r.pos();
    if (!r.skip_value()) return false;
    out.end = r.pos();
    return true;
  }
  static bool from_value(const nlohmann::json&, RawSpan&, ValueError& e) {
    e.message = "a text span cannot be read from a parsed value";
    return false;
  }
  static void write(Writer& w, const RawSpan&) { w.null(); }
};

struct RawEnvelope {
  std::int32_t code = 0;
  std::string msg;
  std::optional<RawSpan> data;
};

template <>
struct RecordTraits<RawEnvelope> {
  static const RecordDecl<RawEnvelope>& decl() {
    static const RecordDecl<RawEnvelope> d{"DaemonResponse",
                                           {field<&RawEnvelope::code>("code"), field<&RawEnvelope::msg>("msg"),
                                            field<&RawEnvelope::data>("data", Rule::Optional)}};
    return d;
  }
};

}  // namespace json

namespace detail {
// One pass over the usual answer: an object whose `code`, a success, comes
// before `data`, which `read_data` reads in place. False whenever the text
// is anything else or fails anywhere; the caller then reads it the careful
// way, which gives the exact failure text.
template <class ReadData>
bool read_envelope_with(std::string_view text, std::int32_t& code, std::string& msg, ReadData&& read_data) {
  json::TextReader r(text);
  if (r.peek_ws() != '{' || !r.enter()) return false;
  r.advance();
  bool first = true, done = false, seen_code = false, seen_msg = false, seen_data = false;
  std::string_view key;
  for (;;) {
    if (!r.next_member(first, done, key)) return false;
    if (done) break;
    if (key == "code") {
      if (seen_code || !json::Codec<std::int32_t>::read(r, code)) return false;
      seen_code = true;
    } else if (key == "msg") {
      if (seen_msg || !r.read_string(msg)) return false;
      seen_msg = true;
    } else if (key == "data") {
      if (seen_data || !seen_code || !is_success_code(code)) return false;
      if (!read_data(r)) return false;
      seen_data = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  r.leave();
  return seen_code && seen_msg && r.at_end();
}

template <class T>
bool read_envelope_in_one_pass(std::string_view text, DaemonResponse<T>& out) {
  return read_envelope_with(text, out.code, out.msg,
                            [&](json::TextReader& r) { return json::Codec<std::optional<T>>::read(r, out.data); });
}

// One pass over a success answer whose data is a list of T, or null, or
// absent: each element is read into a fresh T and handed to `take(T&)`
// before the next one is read, so that no list is built. False as
// read_envelope_with, and for a failure code; what was taken then counts
// for nothing.
template <class T, class Take>
bool read_list_answer_in_one_pass(std::string_view text, Take&& take) {
  std::int32_t code = 0;
  std::string msg;
  std::optional<T> slot;
  bool ok = read_envelope_with(text, code, msg, [&](json::TextReader& r) {
    if (r.peek_ws() == 'n') return r.read_null();
    return json::read_each<T>(
        r, [&]() -> T& { return slot.emplace(); }, take);
  });
  return ok && is_success_code(code);
}

// The careful reading: the envelope checked whole first, then `data` read
// as T only when `code` is a success.
template <class T>
expected<DaemonResponse<T>, std::string> read_envelope_carefully(std::string_view text) {
  auto raw = json::read_text<json::RawEnvelope>(text);
  if (!raw) return unexpected(std::move(raw.error()));
  DaemonResponse<T> out;
  out.code = raw->code;
  out.msg = std::move(raw->msg);
  if (raw->data && is_success_code(out.code)) {
    json::TextReader r(text, raw->data->begin, 1);
    std::optional<T> v;
    if (!json::Codec<std::optional<T>>::read(r, v)) return unexpected(r.error());
    out.data = std::move(v);
  }
  return out;
}
}  // namespace detail

// Reads the whole answer text as an envelope with data type T. On a failure
// code `data` is checked for well-formedness only and left none.
template <class T>
expected<DaemonResponse<T>, std::string> parse_daemon_response(std::string_view text) {
  if (DaemonResponse<T> fast; detail::read_envelope_in_one_pass(text, fast)) return fast;
  return detail::read_envelope_carefully<T>(text);
}

// The success rule: 200 or 0 gives the data (none when absent or null); any
// other code gives AppError::Message carrying `msg` unchanged.
template <class T>
AppResult<std::optional<T>> into_result(DaemonResponse<T>&& r) {
  if (is_success_code(r.code)) return std::move(r.data);
  return unexpected(AppError::message(std::move(r.msg)));
}

}  // namespace velmora::shell
