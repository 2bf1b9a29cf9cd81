/*
 * Appends compact JSON text to the caller's string. value() walks a parsed tree recursively and
 * hands each leaf to string(), number() or the matching scalar writer, so escaping and number form
 * are decided in one place. quote() runs string() alone on a fresh buffer.
 */
#include "shell/models/json_writer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "shell/models/byte_scan.hpp"

namespace velmora::shell::json {

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  // Start of the bytes not yet copied out; plain stretches are appended whole, at the next escape
  // or after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    while (i + 8 <= s.size() && no_escape8(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      // The remaining control bytes are below 0x20, so two hex digits suffice: 0x1f ends in hex[1]
      // and hex[15], "1f".
      default:
        out_.append("\\u00");
        out_.push_back(hex[c >> 4]);
        out_.push_back(hex[c & 15]);
    }
  }
  out_.append(s.substr(run));
  out_.push_back('"');
}

void Writer::number(double v) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  // The search below starts here, or a '.' or 'e' written earlier would suppress the suffix: 1.0
  // formats as "1" and needs it, 1e+20 does not.
  std::size_t start = out_.size();
  fmt::format_to(std::back_inserter(out_), "{}", v);
  // Keep it a floating-point number when read back ("1.0", "-0.0").
  if (out_.find_first_of(".e", start) == std::string::npos) out_.append(".0");
}

void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      put('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) put(',');
        first = false;
        string(it.key());
        put(':');
        value(it.value());
      }
      put('}');
      return;
    }
    case T::array: {
      put('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) put(',');
        first = false;
        value(e);
      }
      put(']');
      return;
    }
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_integer: integer(v.get<std::int64_t>()); return;
    case T::number_unsigned: integer(v.get<std::uint64_t>()); return;
    case T::number_float: number(v.get<double>()); return;
    // Besides null this takes binary and discarded values, which have no JSON form.
    default: null(); return;
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  Writer(out).string(text);
  return out;
}

}  // namespace velmora::shell::json
