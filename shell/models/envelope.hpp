#pragma once
// The answer envelope of both local services: `code`, `msg` and an optional
// `data`. The envelope is read in one pass; `data` is kept as a span of the
// text and read as the caller's type only when `code` is a success, so a
// failing answer reports its `msg` whatever its `data` holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/lib/app_error.hpp"
#include "shell/models/record.hpp"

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

// Reads the whole answer text as an envelope with data type T. On a failure
// code `data` is checked for well-formedness only and left none.
template <class T>
expected<DaemonResponse<T>, std::string> parse_daemon_response(std::string_view text) {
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

// The success rule: 200 or 0 gives the data (none when absent or null); any
// other code gives AppError::Message carrying `msg` unchanged.
template <class T>
AppResult<std::optional<T>> into_result(DaemonResponse<T>&& r) {
  if (is_success_code(r.code)) return std::move(r.data);
  return unexpected(AppError::message(std::move(r.msg)));
}

}  // namespace velmora::shell
