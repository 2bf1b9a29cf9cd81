#include "shell/models/json/raw_value.hpp"

#include <charconv>
#include <cstdint>

namespace velmora::shell::json {

namespace {

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// write_tree_form over a value whose objects may be out of order: `in_order`
// turns false at an object whose keys are not strictly ascending (or are
// escaped), where the tree's key order and its last-one-wins rule for
// repeated keys would differ from the text's.
bool write_compact(TextReader& r, Writer& w, bool& in_order) {
  int c = r.peek_ws();
  if (c == '{' || c == '[') {
    if (!r.enter()) return false;
    r.advance();
    w.put(static_cast<char>(c));
    const char* base = r.text().data();
    const char* end = base + r.text().size();
    bool first = true, done = false;
    std::string_view key, last;
    for (;;) {
      bool was_first = first;
      if (c == '{' ? !r.next_member(first, done, key) : !r.next_element(first, done)) return false;
      if (done) break;
      if (!was_first) w.put(',');
      if (c == '{') {
        // An escaped key is a view into the reader's scratch text, which the
        // next key overwrites: the order is given up before it is kept.
        bool in_text = key.data() >= base && key.data() < end;
        if (in_order && (!in_text || (!was_first && !(last < key)))) in_order = false;
        if (in_order) last = key;
        w.string(key);
        w.put(':');
      }
      if (!write_compact(r, w, in_order)) return false;
    }
    r.leave();
    w.put(c == '{' ? '}' : ']');
    return true;
  }
  if (c == '"') {
    std::string_view v;
    std::string scratch;
    if (!r.read_string_view(v, scratch)) return false;
    w.string(v);
    return true;
  }
  if (c == 't' || c == 'f') {
    bool b;
    if (!r.read_bool(b)) return false;
    w.boolean(b);
    return true;
  }
  if (c == 'n') {
    if (!r.read_null()) return false;
    w.null();
    return true;
  }
  if (c == '-' || is_digit(c)) {
    std::size_t at = r.pos();
    double d;
    if (!r.read_double(d)) return false;
    std::string_view n = r.text().substr(at, r.pos() - at);
    if (!has_any(n, ".eE")) {
      const char* e = n.data() + n.size();
      if (n.front() == '-') {
        std::int64_t s;
        if (std::from_chars(n.data(), e, s).ec == std::errc()) return w.integer(s), true;
      } else {
        std::uint64_t u;
        if (std::from_chars(n.data(), e, u).ec == std::errc()) return w.integer(u), true;
      }
    }
    w.number(d);
    return true;
  }
  return r.fail(c < 0 ? "EOF while parsing a value" : "expected value");
}

}  // namespace

bool check_value(TextReader& r) {
  if (r.failed()) return false;
  int c = r.peek_ws();
  if (c == '{' || c == '[') {
    if (!r.enter()) return false;
    r.advance();
    bool first = true, done = false;
    std::string_view key;
    for (;;) {
      if (c == '{' ? !r.next_member(first, done, key) : !r.next_element(first, done)) return false;
      if (done) break;
      if (!check_value(r)) return false;
    }
    r.leave();
    return true;
  }
  if (c == '"') {
    std::string_view v;
    return r.read_string_view(v);
  }
  if (c == 't' || c == 'f') {
    bool b;
    return r.read_bool(b);
  }
  if (c == 'n') return r.read_null();
  if (c == '-' || is_digit(c)) {
    // Any other number is read as the tree reads one past 64 bits, with its
    // range checked.
    if (std::uint64_t v; r.plain_digits(v, 18)) return true;
    double d;
    return r.read_double(d);
  }
  return r.fail(c < 0 ? "EOF while parsing a value" : "expected value");
}

bool write_tree_form(TextReader& r, Writer& w) {
  r.peek_ws();
  const std::size_t at = r.pos();
  const std::size_t from = w.out().size();
  const int depth = r.depth();
  bool in_order = true;
  if (!write_compact(r, w, in_order)) return false;
  if (in_order) return true;
  TextReader again(r.text(), at, depth);
  nlohmann::json tree;
  if (!again.read_json(tree)) return false;
  w.out().resize(from);
  w.value(tree);
  return true;
}

}  // namespace velmora::shell::json
