/*
 * Checks that a text is exactly one JSON value, keeps it as text on one line, and looks up members
 * of an object directly in its bytes. json_text_of lets the reader walk the value first and then
 * calls one_line, which only trims or drops white space and so relies on that check. ObjectMembers
 * walks the object once in its constructor and stores offsets alone; string and i64 start a new
 * reader at an offset on request, so the viewed text must outlive the object.
 */
#include "shell/models/json/json_text.hpp"

#include <algorithm>
#include <limits>

namespace velmora::shell {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies a well-formed value without the white space between its tokens,
// in runs between the spaces that are dropped.
std::string compact(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // run is the start of the bytes not yet copied. In {"a": 1} the space at index 5 appends the
  // five bytes before it and moves run to 6, where the 1 stands.
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      // To the closing quote; an escaped character never ends the string.
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
      ++i;
    } else if (is_json_space(c)) {
      out.append(s.substr(run, i - run));
      while (i < s.size() && is_json_space(s[i])) ++i;
      run = i;
    } else {
      ++i;
    }
  }
  out.append(s.substr(run));
  return out;
}

}  // namespace

JsonText one_line(std::string_view text) {
  // Spaces and tabs may stay; only line ends would break a line.
  if (text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
    auto b = text.find_first_not_of(" \t");
    auto e = text.find_last_not_of(" \t");
    return JsonText{std::string(text.substr(b, e - b + 1))};
  }
  return JsonText{compact(text)};
}

JsonText one_line(std::string&& text) {
  auto edge = [](char c) { return c == ' ' || c == '\t'; };
  bool flat = text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
  if (flat && !text.empty() && !edge(text.front()) && !edge(text.back())) return JsonText{std::move(text)};
  return one_line(std::string_view(text));
}

std::optional<JsonText> json_text_of(std::string_view text) {
  json::TextReader r(text);
  // at_end skips white space first, so a value followed by spaces passes, while "1 2" is refused.
  if (!r.skip_value() || !r.at_end()) return std::nullopt;
  return one_line(text);
}

ObjectMembers::ObjectMembers(std::string_view text, std::initializer_list<std::string_view> keys)
    : text_(text), at_(keys.size(), std::string_view::npos) {
  json::TextReader r(text_);
  if (r.peek_ws() != '{') return;
  r.advance();
  bool first = true, done = false;
  std::string_view k;
  for (;;) {
    if (!r.next_member(first, done, k)) break;
    if (done) {
      // Other bytes after the closing brace leave whole_ false, but the offsets found so far are
      // kept.
      whole_ = r.at_end();
      return;
    }
    std::size_t i = 0;
    for (auto key : keys) {
      // The reader stands at the value here. A repeated member overwrites the earlier offset, so
      // the last one wins.
      if (k == key) at_[i] = r.pos();
      ++i;
    }
    if (!r.skip_value()) break;
  }
  // Not a well-formed object after all.
  std::fill(at_.begin(), at_.end(), std::string_view::npos);
}

std::optional<std::string> ObjectMembers::string(std::size_t i) const {
  if (i >= at_.size() || at_[i] == std::string_view::npos) return std::nullopt;
  json::TextReader r(text_, at_[i]);
  if (r.peek_ws() != '"') return std::nullopt;
  std::string out;
  if (!r.read_string(out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> ObjectMembers::i64(std::size_t i) const {
  if (i >= at_.size() || at_[i] == std::string_view::npos) return std::nullopt;
  json::TextReader r(text_, at_[i]);
  int c = r.peek_ws();
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  std::int64_t out = 0;
  if (!r.read_signed(out, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64"))
    return std::nullopt;
  return out;
}

std::optional<std::string> string_member(const JsonText& v, std::string_view key) {
  return ObjectMembers(v, {key}).string(0);
}

std::optional<std::int64_t> i64_member(const JsonText& v, std::string_view key) {
  return ObjectMembers(v, {key}).i64(0);
}

}  // namespace velmora::shell
