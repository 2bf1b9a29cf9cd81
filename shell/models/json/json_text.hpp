#pragma once
// A JSON value kept as its compact text: checked once, written as it stands,
// never built into a tree. Streams relay event data this way.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct JsonText {
  std::string text;  // one well-formed value on one line
};

// The text as one JSON value; none when it is not exactly one well-formed
// value (white space around it allowed). Line ends between tokens are
// dropped, so that the value fits on one line.
std::optional<JsonText> json_text_of(std::string_view text);

// Top-level members of an object, found in one walk; a repeated key counts
// as a parsed tree counts it (the last one). A value that is no object has
// none.
class ObjectMembers {
 public:
  ObjectMembers(std::string_view text, std::initializer_list<std::string_view> keys);
  ObjectMembers(const JsonText& v, std::initializer_list<std::string_view> keys) : ObjectMembers(v.text, keys) {}
  // The text was exactly one well-formed object.
  bool whole_object() const { return whole_; }
  // The member named by keys[i] when it holds a string.
  std::optional<std::string> string(std::size_t i) const;
  // The member named by keys[i] when it is an integer in the signed 64-bit range.
  std::optional<std::int64_t> i64(std::size_t i) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> at_;  // where each value begins; npos when absent
  bool whole_ = false;
};

// The text of a value known to be well formed, on one line (taken over
// without a copy when it is one already).
JsonText one_line(std::string_view well_formed);
JsonText one_line(std::string&& well_formed);

std::optional<std::string> string_member(const JsonText& v, std::string_view key);
std::optional<std::int64_t> i64_member(const JsonText& v, std::string_view key);

namespace json {
template <>
struct Codec<JsonText> {
  static bool read(TextReader& r, JsonText& out) {
    r.peek_ws();
    std::size_t begin = r.pos();
    if (!r.skip_value()) return false;
    auto v = json_text_of(r.text().substr(begin, r.pos() - begin));
    if (!v) return r.fail("expected value");
    out = std::move(*v);
    return true;
  }
  static bool from_value(const nlohmann::json& v, JsonText& out, ValueError&) {
    out.text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  }
  static void write(Writer& w, const JsonText& v) { w.raw(v.text); }
};
}  // namespace json

}  // namespace velmora::shell
