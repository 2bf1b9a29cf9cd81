/*
 * Appends strings, numbers and whole nlohmann::json trees as compact JSON to the string the Writer
 * refers to. value calls itself for nested members and elements and passes the leaves to the
 * writers of single values, while quote runs string over a fresh buffer.
 */
#include "shell/models/json/json_writer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "shell/models/json/byte_scan.hpp"

namespace velmora::shell::json {

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out_.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = p;
    p = find_special<false>(p, end);
    // The bytes before the special one go out in a single append; an empty text appends an empty
    // run and ends here.
    out_.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out_.append("\\\"", 2); break;
      case '\\': out_.append("\\\\", 2); break;
      case '\b': out_.append("\\b", 2); break;
      case '\t': out_.append("\\t", 2); break;
      case '\n': out_.append("\\n", 2); break;
      case '\f': out_.append("\\f", 2); break;
      case '\r': out_.append("\\r", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out_.append(u, 6);
      }
    }
  }
  out_.push_back('"');
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    null();
    return;
  }
  // The search below starts here, so that a point or an e in earlier output does not count: 3.0 is
  // formatted as "3" and gets ".0".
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
    // Kept apart from the signed case so that values above the signed 64-bit maximum stay intact.
    case T::number_unsigned: integer(v.get<std::uint64_t>()); return;
    case T::number_float: number(v.get<double>()); return;
    default: null(); return;
  }
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotation marks; escapes may make it grow.
  out.reserve(text.size() + 2);
  Writer(out).string(text);
  return out;
}

}  // namespace velmora::shell::json
