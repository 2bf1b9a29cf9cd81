#pragma once
// A JSON value of any kind kept as its text as it stands in the answer: one
// string, no tree. It is checked when read as a tree would be (the nesting
// limit, numbers in range, the same fault texts at the same places) and
// written as its tree would be written.
#include <string>
#include <string_view>

#include "shell/models/json/record.hpp"

namespace velmora::shell::json {

struct RawValue {
  std::string text;  // one well-formed value, white space inside kept
};

// Reads over one value where it stands, with the checks and the faults of
// TextReader::read_json, without building it.
bool check_value(TextReader& r);

// Reads one value and writes it compactly as reading it into a tree and
// writing the tree gives: object keys in ascending order with the last of
// repeated keys kept, strings escaped anew, -0 as 0, integers beyond 64
// bits and numbers with a fraction or an exponent in their shortest
// floating-point form.
bool write_tree_form(TextReader& r, Writer& w);

template <>
struct Codec<RawValue> {
  static bool read(TextReader& r, RawValue& out) {
    r.peek_ws();
    const std::size_t at = r.pos();
    if (!check_value(r)) return false;
    out.text.assign(r.text().substr(at, r.pos() - at));
    return true;
  }
  static bool from_value(const nlohmann::json& v, RawValue& out, ValueError&) {
    out.text.clear();
    Writer(out.text).value(v);
    return true;
  }
  static void write(Writer& w, const RawValue& v) {
    TextReader r(v.text);
    const std::size_t at = w.out().size();
    if (write_tree_form(r, w) && r.at_end()) return;
    // Not one well-formed value: only a holder made by hand can be so.
    w.out().resize(at);
    w.null();
  }
};

}  // namespace velmora::shell::json
