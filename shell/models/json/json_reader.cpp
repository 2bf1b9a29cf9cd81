/*
 * Reads JSON text by moving one position, pos_, through s_: the caller asks for the kind of value
 * it expects, and the matching method consumes it or fails. The common compact forms take a short
 * path first, which leaves pos_ alone or restores it when it does not apply, so that the full path
 * can start over and give the error. The first failure sets failed_ and error_, and later reads
 * return false without replacing that message. Strings come out as views into the text or into a
 * scratch buffer that the next decoded string overwrites. describe_value names already parsed
 * values in the words used for text.
 */
#include "shell/models/json/json_reader.hpp"

#include <cstring>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "shell/models/json/byte_scan.hpp"
#include "shell/models/json/json_writer.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::json {

namespace {
constexpr std::size_t kShownChars = 64;

// Keeps messages short: 64 bytes are shown whole, 65 become the first 64 and three dots.
std::string shown(std::string_view text) {
  if (text.size() <= kShownChars) return std::string(text);
  return std::string(text.substr(0, kShownChars)) + "...";
}
}  // namespace

bool TextReader::fail_at(std::size_t pos, std::string reason) {
  // The first error is the one kept; callers up the chain may fail again on their way out.
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 1, line_start = 0;
  std::size_t upto = pos < s_.size() ? pos : s_.size();
  for (std::size_t i = 0; i < upto; ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // At the end of the text the column is that of the last byte, not one beyond it, and 0 after a
  // final newline.
  std::size_t column = pos < s_.size() ? pos - line_start + 1 : upto - line_start;
  error_ = fmt::format("{} at line {} column {}", reason, line, column);
  return false;
}

bool TextReader::fail(std::string reason) { return fail_at(pos_, std::move(reason)); }

// Counts before comparing, so exactly kMaxDepth open levels pass. This bounds the recursion of
// read_json_inner. A failure leaves depth_ raised, which does no harm as the reader has then
// failed for good.
bool TextReader::enter() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// One step through an object. The caller consumes the opening brace, sets `first` to true and
// calls this until `done`, reading one value after each key. On success pos_ stands just past the
// colon, or past the closing brace when `done` is set.
bool TextReader::next_member(bool& first, bool& done, std::string_view& key) {
  if (failed_) return false;
  done = false;
  {
    // The usual member of a compact text: a comma unless first, a short
    // plain key and its colon, without white space between them.
    const char* base = s_.data();
    const char* end = base + s_.size();
    const char* p = base + pos_;
    if (!first && p < end && *p == ',') ++p;
    else if (!first) p = end;
    // Works on a local pointer; pos_ moves only when the whole pattern fits, so the slow path
    // below sees the member from its start.
    if (p < end && *p == '"') {
      const char* q = short_plain_string_end(p + 1, end);
      if (q && q + 1 < end && q[1] == ':') {
        key = std::string_view(p + 1, static_cast<std::size_t>(q - p - 1));
        // With `,"id":7` at position 0 and enough text after it, q is at 4 and pos_ becomes 6, the
        // first byte of the value.
        pos_ = static_cast<std::size_t>(q + 2 - base);
        first = false;
        return true;
      }
    }
  }
  int c = peek_ws();
  // Reached for an empty object or after a value; a brace after a comma is caught further down.
  if (c == '}') {
    ++pos_;
    done = true;
    return true;
  }
  if (!first) {
    if (c < 0) return fail("EOF while parsing an object");
    if (c != ',') return fail("expected `,` or `}`");
    ++pos_;
    c = peek_ws();
    if (c == '}') return fail("trailing comma");
  }
  if (c < 0) return fail("EOF while parsing an object");
  if (c != '"') return fail("key must be a string");
  first = false;
  // The key may lie in scratch_, so it holds only until the next string is read through that
  // buffer.
  if (!read_string_view(key, scratch_)) return false;
  c = peek_ws();
  if (c < 0) return fail("EOF while parsing an object");
  if (c != ':') return fail("expected `:`");
  ++pos_;
  return true;
}

// The counterpart of next_member for lists: it passes the comma or the closing bracket and leaves
// pos_ at the element, which the caller must then read.
bool TextReader::next_element(bool& first, bool& done) {
  if (failed_) return false;
  done = false;
  if (!first && pos_ + 1 < s_.size() && s_[pos_] == ',') {
    // A comma straight before a value that is not white space or a bracket.
    char n = s_[pos_ + 1];
    // Another byte that cannot start a value is let through here; the reader of the element
    // reports it. White space and a closing bracket need the checks below.
    if (n != ' ' && n != '\t' && n != '\n' && n != '\r' && n != ']') {
      ++pos_;
      return true;
    }
  }
  int c = peek_ws();
  if (c == ']') {
    ++pos_;
    done = true;
    return true;
  }
  if (!first) {
    if (c < 0) return fail("EOF while parsing a list");
    if (c != ',') return fail("expected `,` or `]`");
    ++pos_;
    c = peek_ws();
    if (c == ']') return fail("trailing comma");
  }
  if (c < 0) return fail("EOF while parsing a list");
  first = false;
  return true;
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// The result is a view into the text or, for a string with escapes, into `scratch`. A caller that
// keeps it must copy it before either changes.
bool TextReader::read_string_view(std::string_view& out, std::string& scratch) {
  if (failed_) return false;
  if (peek_ws() != '"') return fail_type("a string");
  // Most keys and many values: plain and short, a view from one block.
  // Otherwise the rest starts where the block stopped being plain.
  const char* p = s_.data() + pos_ + 1;
  std::size_t plain = 0;
  // The block scan loads sixteen bytes at once, so near the end of the text the string goes to the
  // slower path.
  if (s_.data() + s_.size() - p >= 16) {
    plain = plain_ascii_prefix16(p);
    if (plain < 16 && p[plain] == '"') {
      out = std::string_view(p, plain);
      // pos_ was on the opening quotation mark: for "ab" it moves by 2 plus the two marks.
      pos_ += plain + 2;
      return true;
    }
  }
  return read_string_rest(out, scratch, plain);
}

// Finishes a string whose first `plain` content bytes are already known to need no attention.
// Those bytes are not scanned again but still belong to the result, which is why `start` is taken
// before they are skipped.
bool TextReader::read_string_rest(std::string_view& out, std::string& scratch, std::size_t plain) {
  const char* base = s_.data();
  const char* end = base + s_.size();
  const std::size_t start = ++pos_;
  pos_ += plain;
  // Runs without anything to look at are stepped over whole; a string
  // without escapes is a view into the text, one with escapes is decoded
  // into scratch from its first escape on.
  bool escaped = false;
  std::size_t run = start;  // start of the bytes not yet copied into scratch
  const char* p = base + pos_;
  for (;;) {
    // Stops at bytes from 0x80 up as well, since they must be checked as UTF-8.
    p = find_special<true>(p, end);
    if (p == end) {
      pos_ = s_.size();
      return fail("EOF while parsing a string");
    }
    unsigned char c = static_cast<unsigned char>(*p);
    pos_ = static_cast<std::size_t>(p - base);
    if (c == '"') {
      if (!escaped) {
        out = s_.substr(start, pos_ - start);
      } else {
        // Adds what followed the last escape; without an escape nothing is copied.
        scratch.append(base + run, p);
        out = scratch;
      }
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // Checks a stretch of multi-byte characters in one go. The bytes stay part of the current
      // run and are copied with it later, if at all.
      do {
        std::size_t l = utf8_sequence_length(s_, pos_);
        if (!l) return fail("invalid unicode code point");
        pos_ += l;
      } while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) >= 0x80);
      p = base + pos_;
      continue;
    }
    // A reverse solidus: the escape it starts.
    if (!escaped) {
      // The first escape replaces whatever an earlier string left in scratch, so callers need not
      // clear it. For `a\nb` this puts in "a", the escape adds a newline, and the closing mark
      // adds "b".
      scratch.assign(base + start, p);
      escaped = true;
    } else {
      scratch.append(base + run, p);
    }
    if (++pos_ >= s_.size()) return fail("EOF while parsing a string");
    char e = s_[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](char32_t& v) {
          // Fewer than four bytes left counts as the end of the text, even if one of them is no
          // hex digit.
          if (pos_ + 4 > s_.size()) return fail_at(s_.size(), "EOF while parsing a string");
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hexval(s_[pos_ + i]);
            // Points at the digit at fault rather than at the start of the escape.
            if (h < 0) return fail_at(pos_ + i, "invalid escape");
            v = (v << 4) | static_cast<char32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        char32_t u;
        if (!hex4(u)) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
            return fail("lone leading surrogate in hex escape");
          pos_ += 2;
          char32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch, u);
        break;
      }
      // pos_ is already past the letter, so one back is the letter itself.
      default: return fail_at(pos_ - 1, "invalid escape");
    }
    // The next run starts behind the escape; otherwise its raw bytes would be copied beside the
    // decoded character.
    run = pos_;
    p = base + pos_;
  }
}

// Copies the view, so `out` does not depend on scratch_ afterwards.
bool TextReader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string_view(v, scratch_)) return false;
  out.assign(v);
  return true;
}

// The caller has seen the first letter. What follows the word is not looked at here; it is left
// for the next read step.
bool TextReader::scan_literal(std::string_view word) {
  if (s_.size() - pos_ >= word.size() && same_bytes(s_.data() + pos_, word.data(), word.size())) {
    pos_ += word.size();
    return true;
  }
  // Reached only on a mismatch, to choose the message: "tru" at the end of the text is an early
  // end, "trxe" is a wrong word reported at its first letter.
  std::size_t start = pos_;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] != word[i]) return fail_at(start, "expected ident");
    ++pos_;
  }
  return true;
}

bool TextReader::read_bool(bool& out) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == 't') {
    // Set before the word is checked, so `out` counts only when the call returns true.
    out = true;
    return scan_literal("true");
  }
  if (c == 'f') {
    out = false;
    return scan_literal("false");
  }
  return fail_type("a boolean");
}

bool TextReader::read_null() {
  if (failed_) return false;
  if (peek_ws() != 'n') return fail_type("null");
  return scan_literal("null");
}

// Checks the JSON grammar of a number and marks its extent, sign included, without converting it.
// The callers convert the text between begin and end.
bool TextReader::scan_number(Number& n) {
  n = Number{};
  n.begin = pos_;
  auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  if (!digit(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
  // A leading zero must stand alone: 0, -0 and 0.5 pass, 01 does not.
  if (s_[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return fail("invalid number");
  } else {
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    n.is_float = true;
    ++pos_;
    if (!digit(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    // An exponent is enough to make a float, so 1e3 is refused where an integer is expected.
    n.is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return pos_ >= s_.size() ? fail("EOF while parsing a value") : fail("invalid number");
    while (digit(pos_)) ++pos_;
  }
  n.end = pos_;
  return true;
}

std::string TextReader::describe_here() {
  // Reads the value standing here to name it; the position moves past it.
  int c = peek_ws();
  std::size_t start = pos_;
  if (c == '"') {
    std::string_view v;
    // A buffer of its own, so that naming the value does not overwrite scratch_.
    std::string scratch;
    if (!read_string_view(v, scratch)) return {};
    return fmt::format("string \"{}\"", shown(v));
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!scan_number(n)) return {};
    return fmt::format("{} `{}`", n.is_float ? "floating point" : "integer", shown(s_.substr(start, n.end - start)));
  }
  if (c == 't' || c == 'f') {
    bool b;
    if (!read_bool(b)) return {};
    return fmt::format("boolean `{}`", b ? "true" : "false");
  }
  if (c == 'n') {
    if (!read_null()) return {};
    return "null";
  }
  // Containers are named from their bracket alone; pos_ stays on it.
  if (c == '{') return "map";
  if (c == '[') return "sequence";
  return {};
}

// Chooses the most basic fault first: end of text, a byte that starts no value, a malformed value,
// and last a sound value of the wrong kind. The number 12 where a string belongs gives "invalid
// type: integer `12`, expected a string".
bool TextReader::fail_type(std::string_view expected) {
  if (failed_) return false;
  int c = peek_ws();
  if (c < 0) return fail("EOF while parsing a value");
  std::size_t at = pos_;
  if (!(c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n' || c == '{' || c == '[')) {
    return fail("expected value");
  }
  std::string what = describe_here();
  if (failed_) return false;  // the value itself was malformed
  // The contents are not read, so the error is placed just past the bracket; for other kinds pos_
  // is already past the value.
  if (c == '{' || c == '[') pos_ = at + 1;
  return fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// Takes integers too: 3 reads as 3.0.
bool TextReader::read_double(double& out) {
  if (failed_) return false;
  int c = peek_ws();
  if (!(c == '-' || (c >= '0' && c <= '9'))) return fail_type("f64");
  Number n;
  if (!scan_number(n)) return false;
  const char* b = s_.data() + n.begin;
  const char* e = s_.data() + n.end;
  auto r = std::from_chars(b, e, out);
  // from_chars gives the same code for too large and too small and leaves `out` alone; strtod
  // tells them apart and needs a terminated copy.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    double probe = std::strtod(std::string(b, e).c_str(), nullptr);
    // 1e400 becomes infinity and is refused, while 1e-400 comes out as 0 and is accepted.
    if (std::isinf(probe)) return fail_at(n.begin, "number out of range");
    out = probe;
    return true;
  }
  if (r.ec != std::errc()) return fail_at(n.begin, "invalid number");
  return true;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes that may follow an integer's digits when the number ends there (a
// fraction, an exponent or a further digit would continue it).
bool continues_number(const char* p, const char* end) {
  return p < end && (is_digit(*p) || *p == '.' || *p == 'e' || *p == 'E');
}
}  // namespace

// Skips a minus sign without applying it; that is up to the caller. pos_ moves only on success,
// but `v` may be changed on failure too. The limit keeps `v` from overflowing: 19 digits fit in 64
// unsigned bits, and 18 also fit a signed value of either sign.
bool TextReader::plain_digits(std::uint64_t& v, std::size_t max_digits) {
  // At most `max_digits` digits without a leading zero (a lone "0" is fine),
  // ending where the number ends; anything else is left to the full scan.
  const char* base = s_.data();
  const char* end = base + s_.size();
  const char* p = base + pos_;
  if (p < end && *p == '-') ++p;
  if (p == end || !is_digit(*p)) return false;
  const char* q = p;
  v = static_cast<std::uint64_t>(*q++ - '0');
  // After a first 0 no digit is taken, so in 01 the 1 is still ahead and the test below hands the
  // number to the full scan, which refuses it.
  if (v != 0) {
    while (q < end && is_digit(*q) && static_cast<std::size_t>(q - p) < max_digits)
      v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
  }
  // Also catches a number longer than the limit, as its next digit is still ahead.
  if (continues_number(q, end)) return false;
  pos_ = static_cast<std::size_t>(q - base);
  return true;
}

// Tries plain_digits first and falls back to the full scan for longer numbers and for everything
// that must end in an error. `min` and `max` are both allowed values.
bool TextReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (failed_) return false;
  int c = peek_ws();
  if (c >= '0' && c <= '9') {
    std::size_t at = pos_;
    std::uint64_t v;
    if (plain_digits(v, 18) && static_cast<std::int64_t>(v) <= max && static_cast<std::int64_t>(v) >= min) {
      out = static_cast<std::int64_t>(v);
      return true;
    }
    // Needed when the digits were read but lay outside the range: pos_ is then past them, and the
    // full scan must see them again to quote them.
    pos_ = at;
  } else if (c == '-') {
    std::size_t at = pos_;
    std::uint64_t v;
    if (plain_digits(v, 18) && -static_cast<std::int64_t>(v) >= min && -static_cast<std::int64_t>(v) <= max) {
      out = -static_cast<std::int64_t>(v);
      return true;
    }
    pos_ = at;
  }
  if (!(c == '-' || (c >= '0' && c <= '9'))) return fail_type(expected);
  Number n;
  if (!scan_number(n)) return false;
  std::string_view text = s_.substr(n.begin, n.end - n.begin);
  // No rounding: even 1.0 is refused as an integer.
  if (n.is_float) return fail(fmt::format("invalid type: floating point `{}`, expected {}", shown(text), expected));
  std::int64_t v = 0;
  // Takes what the short path left, such as 9223372036854775807 with its 19 digits, and reports
  // overflow through `ec`.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || v < min || v > max)
    return fail(fmt::format("invalid value: integer `{}`, expected {}", shown(text), expected));
  out = v;
  return true;
}

bool TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (failed_) return false;
  int c = peek_ws();
  if (c >= '0' && c <= '9') {
    std::size_t at = pos_;
    std::uint64_t v;
    // Up to 19 digits fit without overflow; 20-digit values go to from_chars below.
    if (plain_digits(v, 19) && v <= max) {
      out = v;
      return true;
    }
    pos_ = at;
  }
  if (!(c == '-' || (c >= '0' && c <= '9'))) return fail_type(expected);
  Number n;
  if (!scan_number(n)) return false;
  std::string_view text = s_.substr(n.begin, n.end - n.begin);
  if (n.is_float) return fail(fmt::format("invalid type: floating point `{}`, expected {}", shown(text), expected));
  std::uint64_t v = 0;
  // A minus sign is refused outright, so -0 does not pass as 0.
  auto r = n.negative ? std::from_chars_result{text.data(), std::errc::invalid_argument}
                      : std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || v > max)
    return fail(fmt::format("invalid value: integer `{}`, expected {}", shown(text), expected));
  out = v;
  return true;
}

bool TextReader::read_json(nlohmann::json& out) {
  if (failed_) return false;
  return read_json_inner(out);
}

// Builds the value in place and calls itself for nested ones. After a failure `out` may be partly
// filled, so the result counts only on true. failed_ is not tested here: read_json does it once,
// and a failure below returns at once.
bool TextReader::read_json_inner(nlohmann::json& out) {
  int c = peek_ws();
  switch (c) {
    case -1: return fail("EOF while parsing a value");
    case '{': {
      // Before the bracket is passed, so a depth error points at it.
      if (!enter()) return false;
      ++pos_;
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      bool first = true, done = false;
      std::string_view key;
      for (;;) {
        if (!next_member(first, done, key)) return false;
        if (done) break;
        // The key may be a view into the scratch that the value's strings
        // reuse: it is placed before the value is read.
        auto at = members.lower_bound(key);
        // A repeated key reuses its entry and the later value replaces the earlier: {"a":1,"a":2}
        // gives 2. The hint saves a second search.
        if (at == members.end() || at->first != key) at = members.emplace_hint(at, std::string(key), nullptr);
        if (!read_json_inner(at->second)) return false;
      }
      leave();
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      out = nlohmann::json::array();
      bool first = true, done = false;
      for (;;) {
        if (!next_element(first, done)) return false;
        if (done) break;
        nlohmann::json v;
        if (!read_json_inner(v)) return false;
        out.push_back(std::move(v));
      }
      leave();
      return true;
    }
    case '"': {
      std::string_view v;
      if (!read_string_view(v, scratch_)) return false;
      // The json value makes its own string, so scratch_ is free again.
      out = v;
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      if (!read_null()) return false;
      out = nullptr;
      return true;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t at = pos_;
    // A short integer: unsigned when not negative, as the full scan gives.
    if (std::uint64_t v; plain_digits(v, 18)) {
      // plain_digits left out the sign; with at most 18 digits the cast and the negation cannot
      // overflow.
      if (c == '-') out = -static_cast<std::int64_t>(v);
      else out = v;
      return true;
    }
    Number n;
    if (!scan_number(n)) return false;
    std::string_view text = s_.substr(n.begin, n.end - n.begin);
    // An integer too large for 64 bits falls through and is read as a double: 18446744073709551615
    // stays exact, one more does not.
    if (!n.is_float) {
      if (n.negative) {
        std::int64_t v;
        if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        if (std::from_chars(text.data(), text.data() + text.size(), v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    // scan_number has moved past the number, and read_double scans it again from its start.
    pos_ = at;
    double d;
    if (!read_double(d)) return false;
    out = d;
    return true;
  }
  return fail("expected value");
}

// Passes over one value of whatever kind while still checking its syntax, strings and numbers
// included. It does not go through enter(), so kMaxDepth does not apply. Keys are read through
// scratch_, so a key view the caller holds may not outlive the call.
bool TextReader::skip_value() {
  if (failed_) return false;
  // Iterative: one entry per open container ('{' or '['), so depth costs
  // memory in proportion to the input only.
  std::vector<char> stack;
  // Runs parallel to `stack`: the `first` flag of each open container.
  std::vector<bool> firsts;
  std::string scratch;
  for (;;) {
    int c = peek_ws();
    if (c < 0) return fail("EOF while parsing a value");
    if (c == '{' || c == '[') {
      ++pos_;
      stack.push_back(static_cast<char>(c));
      firsts.push_back(true);
    } else if (c == '"') {
      std::string_view v;
      if (!read_string_view(v, scratch)) return false;
    } else if (c == 't' || c == 'f') {
      bool b;
      if (!read_bool(b)) return false;
    } else if (c == 'n') {
      if (!read_null()) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!scan_number(n)) return false;
    } else {
      return fail("expected value");
    }
    // Close finished containers and position at the next value.
    for (;;) {
      // Nothing is open any more, so the value that was asked for is complete; a plain scalar ends
      // here on the first pass.
      if (stack.empty()) return true;
      // vector<bool> has no real bool to refer to, so the flag is copied out, passed by reference
      // and written back.
      bool first = firsts.back();
      bool done = false;
      if (stack.back() == '{') {
        std::string_view key;
        if (!next_member(first, done, key)) return false;
      } else {
        if (!next_element(first, done)) return false;
      }
      firsts.back() = first;
      // Not done means pos_ is before another value. When done, the loop goes on with the parent:
      // in [[]] the inner bracket removes one entry, the outer one the other, and the stack is
      // empty.
      if (!done) break;
      stack.pop_back();
      firsts.pop_back();
    }
  }
}

std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      std::string n;
      // The source text of a parsed number is gone, so the writer's form of it is shown, where
      // describe_here quotes the text itself.
      Writer(n).number(v.get<double>());
      return fmt::format("floating point `{}`", n);
    }
    case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", shown(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    // Binary and discarded values, which JSON text does not produce.
    default: return "value";
  }
}

}  // namespace velmora::shell::json
