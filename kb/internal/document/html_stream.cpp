#include "internal/document/html_stream.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/document/html_tags.hpp"
#include "internal/document/html_tree.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

namespace {

using namespace html;

// Deeper documents go to the parser, whose guard bounds them.
constexpr std::size_t kMaxDepth = 256;

bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool all_ws(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_ws(c); });
}

// How the characters of a document reach the tree builder: as written; or
// after the input stream's own changes (CR LF and a lone CR become LF;
// controls and noncharacters become U+FFFD), which every later rule sees;
// or in ways the reader leaves to the parser (NUL, bytes that are not UTF-8).
enum class Characters { AsWritten, Changed, Unsupported };

bool replaced(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

Characters characters_of(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  Characters found = Characters::AsWritten;
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t c = b < 0x80 ? b : utf8::decode(p + i, n - i, len);
    if (c == 0 || (c == utf8::kReplacement && len == 1)) return Characters::Unsupported;
    if (c == '\r' || replaced(c)) found = Characters::Changed;
    i += len;
  }
  return found;
}

// The document as the tree builder reads it, for a Changed one.
std::string input_stream(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    std::size_t len = 1;
    const char32_t c = p[i] < 0x80 ? p[i] : utf8::decode(p + i, n - i, len);
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < n && p[i + 1] == '\n') ++i;
    } else if (replaced(c)) {
      utf8::append(out, utf8::kReplacement);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// The named character references the reader decodes itself (with their
// semicolon); any other name goes to the parser, whose table is complete.
struct Named {
  const char* name;
  char32_t code;
};
constexpr Named kNamed[] = {
    {"AElig", 0xC6},   {"Aacute", 0xC1},   {"Agrave", 0xC0},  {"Auml", 0xC4},   {"Ccedil", 0xC7},
    {"Eacute", 0xC9},  {"Ouml", 0xD6},     {"Uuml", 0xDC},    {"aacute", 0xE1}, {"acirc", 0xE2},
    {"aelig", 0xE6},   {"agrave", 0xE0},   {"amp", 0x26},     {"apos", 0x27},   {"aring", 0xE5},
    {"auml", 0xE4},    {"bull", 0x2022},   {"ccedil", 0xE7},  {"copy", 0xA9},   {"darr", 0x2193},
    {"deg", 0xB0},     {"eacute", 0xE9},   {"ecirc", 0xEA},   {"egrave", 0xE8}, {"emsp", 0x2003},
    {"ensp", 0x2002},  {"euml", 0xEB},     {"euro", 0x20AC},  {"ge", 0x2265},   {"gt", 0x3E},
    {"harr", 0x2194},  {"hellip", 0x2026}, {"iacute", 0xED},  {"icirc", 0xEE},  {"iuml", 0xEF},
    {"laquo", 0xAB},   {"larr", 0x2190},   {"ldquo", 0x201C}, {"le", 0x2264},   {"lsaquo", 0x2039},
    {"lsquo", 0x2018}, {"lt", 0x3C},       {"mdash", 0x2014}, {"middot", 0xB7}, {"minus", 0x2212},
    {"nbsp", 0xA0},    {"ndash", 0x2013},  {"ntilde", 0xF1},  {"oacute", 0xF3}, {"ocirc", 0xF4},
    {"ouml", 0xF6},    {"para", 0xB6},     {"plusmn", 0xB1},  {"pound", 0xA3},  {"quot", 0x22},
    {"raquo", 0xBB},   {"rarr", 0x2192},   {"rdquo", 0x201D}, {"reg", 0xAE},    {"rsaquo", 0x203A},
    {"rsquo", 0x2019}, {"sect", 0xA7},     {"shy", 0xAD},     {"szlig", 0xDF},  {"thinsp", 0x2009},
    {"times", 0xD7},   {"trade", 0x2122},  {"uacute", 0xFA},  {"uarr", 0x2191}, {"uuml", 0xFC},
    {"yen", 0xA5},
};

// The names that are references without their semicolon too.
constexpr const char* kLegacy[] = {
    "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",   "COPY",   "Ccedil", "ETH",
    "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc",  "Igrave", "Iuml",   "LT",     "Ntilde",
    "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde", "Ouml",   "QUOT",   "REG",    "THORN",  "Uacute", "Ucirc",
    "Ugrave", "Uuml",   "Yacute", "aacute", "acirc",  "acute",  "aelig",  "agrave", "amp",    "aring",  "atilde",
    "auml",   "brvbar", "ccedil", "cedil",  "cent",   "copy",   "curren", "deg",    "divide", "eacute", "ecirc",
    "egrave", "eth",    "euml",   "frac12", "frac14", "frac34", "gt",     "iacute", "icirc",  "iexcl",  "igrave",
    "iquest", "iuml",   "laquo",  "lt",     "macr",   "micro",  "middot", "nbsp",   "not",    "ntilde", "oacute",
    "ocirc",  "ograve", "ordf",   "ordm",   "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",
    "raquo",  "reg",    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times",  "uacute",
    "ucirc",  "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml",
};

// A code point that a numeric reference gives as it is, without a parse
// error, and that is not white space (which the tree builder would treat
// apart from other text).
bool plain_code_point(std::uint32_t c) {
  if (c < 0x21 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  return c <= 0x10FFFF;
}

struct Open {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  bool svg = false;      // an SVG element; HTML otherwise
  bool in_body = false;  // inside <body>, where its text counts
  std::string name;      // lower case, for unknown HTML elements and SVG elements
};

class Reader {
 public:
  Reader(std::string_view in, const CancellationToken* ctx) : in_(in), ctx_(ctx) {}

  std::optional<Result<Extracted>> run() {
    switch (characters_of(in_)) {
      case Characters::AsWritten: break;
      case Characters::Changed:
        changed_ = input_stream(in_);
        in_ = changed_;
        break;
      case Characters::Unsupported: return std::nullopt;
    }
    if (std::string why = stopReason(ctx_); !why.empty()) return Result<Extracted>(fail(why));
    buf_.reserve(in_.size() / 2);
    if (!read()) return std::nullopt;
    if (!stopped_.empty()) return Result<Extracted>(fail(stopped_));
    return Result<Extracted>(Extracted{normalizeWhitespace(buf_), std::move(title_)});
  }

 private:
  enum class Phase { Initial, BeforeHtml, BeforeHead, InHead, AfterHead, InBody, AfterBody, AfterAfterBody };
  enum class Mode { Body, Table, TableBody, Row, Cell, ColGroup };
  // What a token did: handled, to be handled again in the new state, or
  // beyond what the reader models.
  enum class Step { Done, Again, Out };
  enum class Scope { Default, Button, List, Table };

  struct Token {
    bool self_closing = false;
    GumboTag tag = GUMBO_TAG_UNKNOWN;
    std::string name;  // lower case
  };

  // ---- Tokens ----------------------------------------------------------------

  bool read() {
    const std::size_t n = in_.size();
    std::size_t next_lt = 0;  // where the next '<' is, once known
    while (i_ < n) {
      if (ctx_ && (++steps_ & 0xFFFF) == 0)
        if (stopped_ = stopReason(ctx_); !stopped_.empty()) return true;
      if (in_[i_] == '<') {
        if (!markup()) return false;
        continue;
      }
      if (next_lt <= i_) {
        const void* lt = std::memchr(in_.data() + i_, '<', n - i_);
        next_lt = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data()) : n;
      }
      if (!text_until(next_lt, [this](std::string_view s, bool ref) { return characters(s, ref); })) return false;
    }
    return finish();
  }

  // The text from i_ to `end` (where no reference can reach past), i_ past
  // it: fn(piece, ref) for each run of characters as written and each
  // character reference (`ref`, a lone '&' being none); false when fn or a
  // reference is beyond the reader.
  template <class Fn>
  bool text_until(std::size_t end, Fn&& fn) {
    while (i_ < end) {
      const void* amp = std::memchr(in_.data() + i_, '&', end - i_);
      const std::size_t stop = amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - in_.data()) : end;
      if (stop > i_ && !fn(in_.substr(i_, stop - i_), false)) return false;
      i_ = stop;
      if (!amp) break;
      decoded_.clear();
      bool ref = false;
      if (!reference(decoded_, ref) || !fn(decoded_, ref)) return false;
    }
    return true;
  }

  // The character reference at i_ ('&') into `out`, i_ past it; `ref` tells
  // whether it was one (a lone '&' is text). False for what the reader
  // leaves to the parser.
  bool reference(std::string& out, bool& ref) {
    const std::size_t n = in_.size();
    std::size_t p = i_ + 1;
    if (p >= n || (!is_alnum(in_[p]) && in_[p] != '#')) {
      out += '&';
      ++i_;
      return true;
    }
    ref = true;
    if (in_[p] == '#') {
      ++p;
      const bool hex = p < n && (in_[p] == 'x' || in_[p] == 'X');
      if (hex) ++p;
      std::uint32_t code = 0;
      std::size_t digits = 0;
      for (; p < n && digits <= 8; ++p, ++digits) {
        char c = in_[p];
        int v = c >= '0' && c <= '9' ? c - '0' : hex && lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
        if (v < 0) break;
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (digits == 0 || digits > 8 || p >= n || in_[p] != ';' || !plain_code_point(code)) return false;
      utf8::append(out, code);
      i_ = p + 1;
      return true;
    }
    std::size_t end = p;
    while (end < n && is_alnum(in_[end])) ++end;
    std::string_view name = in_.substr(p, end - p);
    if (end >= n || in_[end] != ';') {
      // Without a semicolon only the legacy names are references, matched
      // as the longest prefix: where none starts the name, it is text.
      for (const char* legacy : kLegacy)
        if (name.substr(0, std::strlen(legacy)) == legacy) return false;
      ref = false;
      out += '&';
      ++i_;
      return true;
    }
    for (const Named& e : kNamed)
      if (name == e.name) {
        utf8::append(out, e.code);
        i_ = end + 1;
        return true;
      }
    return false;
  }

  // The markup at i_ ('<').
  bool markup() {
    const std::size_t n = in_.size();
    if (i_ + 1 >= n) return literal_lt();
    const char c = in_[i_ + 1];
    if (c == '!') return declaration();
    if (c == '?') {
      // A processing instruction is a comment to the first '>'.
      std::size_t gt = in_.find('>', i_ + 2);
      if (gt == std::string_view::npos) return false;
      i_ = gt + 1;
      return comment();
    }
    if (c == '/') {
      if (i_ + 2 >= n || !is_alpha(in_[i_ + 2])) return false;
      return read_tag(true) && handled(end_tag());
    }
    if (is_alpha(c)) return read_tag(false) && handled(start_tag());
    return literal_lt();
  }

  // A '<' that starts no tag is text.
  bool literal_lt() {
    ++i_;
    return characters("<", false);
  }

  bool declaration() {
    const std::size_t n = in_.size();
    if (in_.compare(i_, 4, "<!--") == 0) {
      const std::size_t body = i_ + 4;
      if (body < n && (in_[body] == '>' || in_.compare(body, 2, "->") == 0)) return false;
      std::size_t end = in_.find("-->", body);
      if (end == std::string_view::npos) return false;
      if (in_.substr(body, end - body).find("--!") != std::string_view::npos) return false;
      i_ = end + 3;
      return comment();
    }
    if (!ci_starts(in_, i_ + 2, "doctype") || phase_ != Phase::Initial) return false;
    std::size_t gt = in_.find('>', i_ + 2);
    if (gt == std::string_view::npos) return false;
    i_ = gt + 1;
    phase_ = Phase::BeforeHtml;
    return true;
  }

  // A comment becomes a node of its own wherever it goes.
  bool comment() {
    flush();
    return true;
  }

  // The tag at i_ into tok_, i_ past it: its name and self-closing flag (the
  // attributes say nothing about the text, but are read to find its end).
  bool read_tag(bool end) {
    const std::size_t n = in_.size();
    Token& t = tok_;
    t.self_closing = false;
    t.name.clear();
    std::size_t p = i_ + (end ? 2 : 1);
    while (p < n && !is_ws(in_[p]) && in_[p] != '/' && in_[p] != '>') t.name.push_back(lower(in_[p++]));
    t.tag = t.name.size() <= 32 ? gumbo_tagn_enum(t.name.data(), static_cast<unsigned>(t.name.size()))
                                : GUMBO_TAG_UNKNOWN;
    for (;;) {
      while (p < n && is_ws(in_[p])) ++p;
      if (p >= n) return false;
      if (in_[p] == '>') break;
      if (in_[p] == '/') {
        if (p + 1 < n && in_[p + 1] == '>') {
          t.self_closing = true;
          ++p;
          break;
        }
        ++p;
        continue;
      }
      ++p;  // an attribute's first character, which may be '='
      while (p < n && !is_ws(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=') ++p;
      while (p < n && is_ws(in_[p])) ++p;
      if (p >= n) return false;
      if (in_[p] != '=') continue;
      ++p;
      while (p < n && is_ws(in_[p])) ++p;
      if (p >= n) return false;
      if (in_[p] == '"' || in_[p] == '\'') {
        std::size_t close = in_.find(in_[p], p + 1);
        if (close == std::string_view::npos) return false;
        p = close + 1;
      } else {
        while (p < n && !is_ws(in_[p]) && in_[p] != '>') ++p;
      }
    }
    i_ = p + 1;
    return true;
  }

  // A token's step, repeated while it asks to be handled again.
  static bool handled(Step s) { return s == Step::Done; }

  // Every round changes the phase or the stack, so a few rounds end any token.
  Step start_tag() {
    for (int round = 0; round < 16; ++round)
      if (Step s = start_once(); s != Step::Again) return s;
    return Step::Out;
  }
  Step end_tag() {
    for (int round = 0; round < 16; ++round)
      if (Step s = end_once(); s != Step::Again) return s;
    return Step::Out;
  }

  // ---- Stack of open elements ------------------------------------------------

  // Ends the text node being written: its text, trimmed and followed by a
  // blank, goes to the output.
  void flush() {
    if (run_.empty()) return;
    std::string_view t = utf8::trim(run_);
    if (!t.empty()) {
      buf_ += t;
      buf_ += ' ';
    }
    run_.clear();
  }

  bool push(GumboTag tag, bool svg = false) {
    if (st_.size() >= kMaxDepth) return false;
    flush();
    Open e;
    e.tag = tag;
    e.svg = svg;
    e.in_body = phase_ == Phase::InBody;
    if (svg || tag == GUMBO_TAG_UNKNOWN) e.name = tok_.name;
    st_.push_back(std::move(e));
    return true;
  }
  bool push_token() { return push(tok_.tag); }

  void pop() {
    flush();
    if (st_.back().in_body && breaks_line(st_.back().tag)) buf_ += '\n';
    st_.pop_back();
  }

  static bool formatting(const Open& e) { return !e.svg && has(e.tag, kFormatting); }
  bool top_is(GumboTag t) const { return !st_.empty() && !st_.back().svg && st_.back().tag == t; }

  // Pops st_[k] and everything above it. A formatting element closed so
  // would be reopened by the parser at the next text: beyond the model.
  bool pop_through(std::size_t k) {
    for (std::size_t j = k + 1; j < st_.size(); ++j)
      if (formatting(st_[j])) return false;
    while (st_.size() > k) pop();
    return true;
  }

  static bool boundary(const Open& e, Scope s) {
    if (e.svg) return false;
    if (s == Scope::Table) return e.tag == GUMBO_TAG_HTML || e.tag == GUMBO_TAG_TABLE || e.tag == GUMBO_TAG_TEMPLATE;
    if (has(e.tag, kBoundary)) return true;
    if (s == Scope::Button) return e.tag == GUMBO_TAG_BUTTON;
    if (s == Scope::List) return e.tag == GUMBO_TAG_OL || e.tag == GUMBO_TAG_UL;
    return false;
  }
  template <class Pred>
  std::size_t find_in_scope(Pred pred, Scope s) const {
    for (std::size_t k = st_.size(); k-- > 0;) {
      if (pred(st_[k])) return k;
      if (boundary(st_[k], s)) return npos;
    }
    return npos;
  }
  std::size_t in_scope(GumboTag t, Scope s) const {
    return find_in_scope([t](const Open& e) { return !e.svg && e.tag == t; }, s);
  }

  bool close_p() {
    std::size_t k = in_scope(GUMBO_TAG_P, Scope::Button);
    return k == npos || pop_through(k);
  }

  // The insertion mode inside <body>, from the nearest table element.
  Mode mode() const {
    for (std::size_t k = st_.size(); k-- > 0;) {
      switch (st_[k].tag) {
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH: return Mode::Cell;
        case GUMBO_TAG_TR: return Mode::Row;
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT: return Mode::TableBody;
        case GUMBO_TAG_TABLE: return Mode::Table;
        case GUMBO_TAG_COLGROUP: return Mode::ColGroup;
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_HTML: return Mode::Body;
        default: break;
      }
    }
    return Mode::Body;
  }

  // The formatting elements since the last marker (a cell) are the ones on
  // the stack since it: the reader never leaves one in the list that the
  // stack no longer holds.
  std::size_t open_formatting(GumboTag t) const {
    std::size_t count = 0;
    for (std::size_t k = st_.size(); k-- > 0;) {
      const Open& e = st_[k];
      if (!e.svg && (e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH)) break;
      count += !e.svg && e.tag == t;
    }
    return count;
  }

  // ---- Text ------------------------------------------------------------------

  // Characters from the source, or one character reference (`ref`), which
  // is never white space.
  bool characters(std::string_view s, bool ref) {
    switch (phase_) {
      case Phase::InBody: break;
      case Phase::AfterBody:
      case Phase::AfterAfterBody:
        if (ref || !all_ws(s)) return false;
        run_ += s;
        return true;
      default: {
        // Before <body> white space is dropped or goes to the head; other
        // text opens the body.
        std::size_t k = 0;
        while (!ref && k < s.size() && is_ws(s[k])) ++k;
        if (k == s.size()) return true;
        s.remove_prefix(k);
        if (!imply_body()) return false;
        break;
      }
    }
    if (st_.back().svg) {
      run_ += s;
      return true;
    }
    switch (mode()) {
      case Mode::Table:
      case Mode::TableBody:
      case Mode::Row:
      case Mode::ColGroup:
        // A table holds white space only; other text it would move.
        if (ref || !all_ws(s)) return false;
        break;
      default: break;
    }
    run_ += s;
    return true;
  }

  bool imply_body() {
    if (phase_ == Phase::Initial) phase_ = Phase::BeforeHtml;
    if (phase_ == Phase::BeforeHtml) {
      if (!push(GUMBO_TAG_HTML)) return false;
      phase_ = Phase::BeforeHead;
    }
    if (phase_ == Phase::BeforeHead) {
      if (!push(GUMBO_TAG_HEAD)) return false;
      phase_ = Phase::InHead;
    }
    if (phase_ == Phase::InHead) {
      pop();
      phase_ = Phase::AfterHead;
    }
    if (phase_ == Phase::AfterHead) {
      phase_ = Phase::InBody;
      if (!push(GUMBO_TAG_BODY)) return false;
    }
    return true;
  }

  // An element whose content is text up to its end tag: a script or style,
  // whose text counts for nothing, or a title (`rcdata`), whose text is
  // decoded and becomes the title.
  Step text_element(bool rcdata) {
    if (!push_token()) return Step::Out;
    const std::size_t lt = raw_text_end(in_, i_, tok_.name);
    if (lt == std::string_view::npos) return Step::Out;
    std::string_view content = in_.substr(i_, lt - i_);
    if (tok_.tag == GUMBO_TAG_SCRIPT && content.find("<!--") != std::string_view::npos) return Step::Out;
    if (rcdata) {
      std::string text;
      auto append = [&text](std::string_view piece, bool) { return text.append(piece), true; };
      if (!text_until(lt, append)) return Step::Out;
      if (!text.empty()) {
        title_.assign(utf8::trim(text));
        if (st_.back().in_body) run_ += text;
      }
    }
    i_ = lt;
    if (!read_tag(true)) return Step::Out;
    pop();
    return Step::Done;
  }

  bool void_element() {
    if (!push_token()) return false;
    pop();
    return true;
  }

  // ---- Start tags ------------------------------------------------------------

  Step start_once() {
    const GumboTag t = tok_.tag;
    if (!st_.empty() && st_.back().svg) return start_in_svg();
    switch (phase_) {
      case Phase::Initial: phase_ = Phase::BeforeHtml; return Step::Again;
      case Phase::BeforeHtml:
        if (!push(GUMBO_TAG_HTML)) return Step::Out;
        phase_ = Phase::BeforeHead;
        return t == GUMBO_TAG_HTML ? Step::Done : Step::Again;
      case Phase::BeforeHead:
        if (t == GUMBO_TAG_HTML) return Step::Out;
        if (!push(GUMBO_TAG_HEAD)) return Step::Out;
        phase_ = Phase::InHead;
        return t == GUMBO_TAG_HEAD ? Step::Done : Step::Again;
      case Phase::InHead: return start_in_head();
      case Phase::AfterHead:
        switch (t) {
          case GUMBO_TAG_BODY: phase_ = Phase::InBody; return push(GUMBO_TAG_BODY) ? Step::Done : Step::Out;
          case GUMBO_TAG_HTML:
          case GUMBO_TAG_HEAD:
          case GUMBO_TAG_FRAMESET:
          case GUMBO_TAG_BASE:
          case GUMBO_TAG_BASEFONT:
          case GUMBO_TAG_BGSOUND:
          case GUMBO_TAG_LINK:
          case GUMBO_TAG_META:
          case GUMBO_TAG_NOFRAMES:
          case GUMBO_TAG_SCRIPT:
          case GUMBO_TAG_STYLE:
          case GUMBO_TAG_TEMPLATE:
          case GUMBO_TAG_TITLE: return Step::Out;
          default: phase_ = Phase::InBody; return push(GUMBO_TAG_BODY) ? Step::Again : Step::Out;
        }
      case Phase::InBody: break;
      case Phase::AfterBody:
      case Phase::AfterAfterBody: return Step::Out;
    }
    switch (mode()) {
      case Mode::Table: return start_in_table();
      case Mode::TableBody: return start_in_table_body();
      case Mode::Row: return start_in_row();
      case Mode::ColGroup: return start_in_colgroup();
      case Mode::Cell:
        if (has(t, kTablePart)) return close_cell() ? Step::Again : Step::Out;
        return start_in_body();
      case Mode::Body: break;
    }
    return start_in_body();
  }

  Step start_in_head() {
    switch (tok_.tag) {
      case GUMBO_TAG_BASE:
      case GUMBO_TAG_BASEFONT:
      case GUMBO_TAG_BGSOUND:
      case GUMBO_TAG_LINK:
      case GUMBO_TAG_META: return void_element() ? Step::Done : Step::Out;
      case GUMBO_TAG_TITLE: return text_element(true);
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE: return text_element(false);
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_TEMPLATE: return Step::Out;
      default:
        pop();
        phase_ = Phase::AfterHead;
        return Step::Again;
    }
  }

  Step start_in_body() {
    const GumboTag t = tok_.tag;
    switch (t) {
      case GUMBO_TAG_BASE:
      case GUMBO_TAG_BASEFONT:
      case GUMBO_TAG_BGSOUND:
      case GUMBO_TAG_LINK:
      case GUMBO_TAG_META:
      case GUMBO_TAG_AREA:
      case GUMBO_TAG_BR:
      case GUMBO_TAG_EMBED:
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_KEYGEN:
      case GUMBO_TAG_WBR:
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_PARAM:
      case GUMBO_TAG_SOURCE:
      case GUMBO_TAG_TRACK: return void_element() ? Step::Done : Step::Out;
      case GUMBO_TAG_HR: return close_p() && void_element() ? Step::Done : Step::Out;
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE: return text_element(false);
      case GUMBO_TAG_TITLE: return text_element(true);
      case GUMBO_TAG_LI:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT: return list_item();
      case GUMBO_TAG_FORM:
        // A form inside a form is ignored, even after the first was closed
        // by anything but its end tag.
        if (form_open_ || !close_p() || !push_token()) return Step::Out;
        form_open_ = true;
        return Step::Done;
      case GUMBO_TAG_BUTTON:
        if (in_scope(GUMBO_TAG_BUTTON, Scope::Default) != npos) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_A:
        // An open <a> would be closed by the adoption agency first.
        if (open_formatting(GUMBO_TAG_A) > 0) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_TABLE:
        // Whether it closes a <p> depends on the document's quirks mode.
        if (in_scope(GUMBO_TAG_P, Scope::Button) != npos) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_SVG: return svg_element();
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        if (!close_p()) return Step::Out;
        if (!st_.empty() && !st_.back().svg && has(st_.back().tag, kHeading)) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_FRAMESET:
      case GUMBO_TAG_FRAME:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_NOSCRIPT:
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_XMP:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_NOEMBED:
      case GUMBO_TAG_TEXTAREA:
      case GUMBO_TAG_PLAINTEXT:
      case GUMBO_TAG_SELECT:
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
      case GUMBO_TAG_RB:
      case GUMBO_TAG_RTC:
      case GUMBO_TAG_RP:
      case GUMBO_TAG_RT:
      case GUMBO_TAG_MATH:
      case GUMBO_TAG_NOBR:
      case GUMBO_TAG_APPLET:
      case GUMBO_TAG_MARQUEE:
      case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_IMAGE:
      case GUMBO_TAG_ISINDEX:
      case GUMBO_TAG_MENUITEM:
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COL:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TH:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR: return Step::Out;
      default: break;
    }
    if (has(t, kFormatting)) {
      // Three open ones already would drop the oldest from the list.
      if (open_formatting(t) >= 3) return Step::Out;
      return push_token() ? Step::Done : Step::Out;
    }
    if (has(t, kPCloser) && !close_p()) return Step::Out;
    return push_token() ? Step::Done : Step::Out;
  }

  // <li>, <dd>, <dt>: an open one of the kind is closed first, unless a
  // special element other than <address>, <div> or <p> comes before it.
  Step list_item() {
    const GumboTag t = tok_.tag;
    for (std::size_t k = st_.size(); k-- > 0;) {
      const Open& e = st_[k];
      bool same = t == GUMBO_TAG_LI ? e.tag == GUMBO_TAG_LI : (e.tag == GUMBO_TAG_DD || e.tag == GUMBO_TAG_DT);
      if (same) {
        if (!pop_through(k)) return Step::Out;
        break;
      }
      if (has(e.tag, kSpecial) && e.tag != GUMBO_TAG_ADDRESS && e.tag != GUMBO_TAG_DIV && e.tag != GUMBO_TAG_P) break;
    }
    return close_p() && push_token() ? Step::Done : Step::Out;
  }

  Step start_in_svg() {
    const GumboTag t = tok_.tag;
    if (t != GUMBO_TAG_UNKNOWN && has(t, kBreakout)) return Step::Out;
    switch (t) {
      case GUMBO_TAG_FONT:
      case GUMBO_TAG_FOREIGNOBJECT:
      case GUMBO_TAG_DESC:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_NOSCRIPT: return Step::Out;
      default: break;
    }
    return svg_element();
  }

  // An SVG element, closed at once when its tag is self-closing.
  Step svg_element() {
    if (!push(tok_.tag, true)) return Step::Out;
    if (tok_.self_closing) pop();
    return Step::Done;
  }

  Step start_in_table() {
    const GumboTag t = tok_.tag;
    switch (t) {
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD:
        if (!top_is(GUMBO_TAG_TABLE)) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_COL:
        if (!top_is(GUMBO_TAG_TABLE)) return Step::Out;
        return push(GUMBO_TAG_COLGROUP) ? Step::Again : Step::Out;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
      case GUMBO_TAG_TR:
        if (!top_is(GUMBO_TAG_TABLE)) return Step::Out;
        return push(GUMBO_TAG_TBODY) ? Step::Again : Step::Out;
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE: return text_element(false);
      default: return Step::Out;  // moved out of the table, or a caption
    }
  }

  bool top_is_section() const { return top_is(GUMBO_TAG_TBODY) || top_is(GUMBO_TAG_THEAD) || top_is(GUMBO_TAG_TFOOT); }

  Step start_in_table_body() {
    switch (tok_.tag) {
      case GUMBO_TAG_TR:
        if (!top_is_section()) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (!top_is_section()) return Step::Out;
        return push(GUMBO_TAG_TR) ? Step::Again : Step::Out;
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COL:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD:
        if (!top_is_section()) return Step::Out;
        pop();
        return Step::Again;
      default: return start_in_table();
    }
  }

  Step start_in_row() {
    switch (tok_.tag) {
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        if (!top_is(GUMBO_TAG_TR)) return Step::Out;
        return push_token() ? Step::Done : Step::Out;
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_COL:
      case GUMBO_TAG_COLGROUP:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR:
        if (!top_is(GUMBO_TAG_TR)) return Step::Out;
        pop();
        return Step::Again;
      default: return start_in_table();
    }
  }

  Step start_in_colgroup() {
    if (tok_.tag == GUMBO_TAG_COL) return void_element() ? Step::Done : Step::Out;
    if (tok_.tag == GUMBO_TAG_TEMPLATE || !top_is(GUMBO_TAG_COLGROUP)) return Step::Out;
    pop();
    return Step::Again;
  }

  bool close_cell() {
    std::size_t k = find_in_scope(
        [](const Open& e) { return !e.svg && (e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH); }, Scope::Table);
    return k != npos && pop_through(k);
  }

  // ---- End tags --------------------------------------------------------------

  Step end_once() {
    const GumboTag t = tok_.tag;
    if (!st_.empty() && st_.back().svg) {
      if (st_.back().name != tok_.name) return Step::Out;
      pop();
      return Step::Done;
    }
    const bool implies = t == GUMBO_TAG_HEAD || t == GUMBO_TAG_BODY || t == GUMBO_TAG_HTML || t == GUMBO_TAG_BR;
    switch (phase_) {
      case Phase::Initial: phase_ = Phase::BeforeHtml; return Step::Again;
      case Phase::BeforeHtml:
        if (!implies || !push(GUMBO_TAG_HTML)) return Step::Out;
        phase_ = Phase::BeforeHead;
        return Step::Again;
      case Phase::BeforeHead:
        if (!implies || !push(GUMBO_TAG_HEAD)) return Step::Out;
        phase_ = Phase::InHead;
        return Step::Again;
      case Phase::InHead:
        if (!implies) return Step::Out;
        pop();
        phase_ = Phase::AfterHead;
        return t == GUMBO_TAG_HEAD ? Step::Done : Step::Again;
      case Phase::AfterHead:
        if (!implies || t == GUMBO_TAG_HEAD) return Step::Out;
        phase_ = Phase::InBody;
        return push(GUMBO_TAG_BODY) ? Step::Again : Step::Out;
      case Phase::InBody: break;
      case Phase::AfterBody:
        if (t != GUMBO_TAG_HTML) return Step::Out;
        phase_ = Phase::AfterAfterBody;
        return Step::Done;
      case Phase::AfterAfterBody: return Step::Out;
    }
    switch (mode()) {
      case Mode::Table:
        if (t != GUMBO_TAG_TABLE || !top_is(GUMBO_TAG_TABLE)) return Step::Out;
        pop();
        return Step::Done;
      case Mode::TableBody:
        if (!top_is_section()) return Step::Out;
        if (t == GUMBO_TAG_TABLE) return pop(), Step::Again;
        if (!top_is(t)) return Step::Out;
        pop();
        return Step::Done;
      case Mode::Row:
        if (!top_is(GUMBO_TAG_TR)) return Step::Out;
        if (t == GUMBO_TAG_TR) return pop(), Step::Done;
        if (t == GUMBO_TAG_TABLE) return pop(), Step::Again;
        if (t == GUMBO_TAG_TBODY || t == GUMBO_TAG_THEAD || t == GUMBO_TAG_TFOOT) {
          if (in_scope(t, Scope::Table) == npos) return Step::Out;
          return pop(), Step::Again;
        }
        return Step::Out;
      case Mode::ColGroup:
        if (t == GUMBO_TAG_COL || !top_is(GUMBO_TAG_COLGROUP)) return Step::Out;
        pop();
        return t == GUMBO_TAG_COLGROUP ? Step::Done : Step::Again;
      case Mode::Cell:
        switch (t) {
          case GUMBO_TAG_TD:
          case GUMBO_TAG_TH: {
            std::size_t k = in_scope(t, Scope::Table);
            return k != npos && pop_through(k) ? Step::Done : Step::Out;
          }
          case GUMBO_TAG_TABLE:
          case GUMBO_TAG_TBODY:
          case GUMBO_TAG_TFOOT:
          case GUMBO_TAG_THEAD:
          case GUMBO_TAG_TR:
            if (in_scope(t, Scope::Table) == npos) return Step::Out;
            return close_cell() ? Step::Again : Step::Out;
          case GUMBO_TAG_BODY:
          case GUMBO_TAG_CAPTION:
          case GUMBO_TAG_COL:
          case GUMBO_TAG_COLGROUP:
          case GUMBO_TAG_HTML: return Step::Out;
          default: break;
        }
        break;
      case Mode::Body: break;
    }
    return end_in_body();
  }

  Step end_in_body() {
    const GumboTag t = tok_.tag;
    std::size_t k = npos;
    switch (t) {
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_HTML:
        if (in_scope(GUMBO_TAG_BODY, Scope::Default) == npos) return Step::Out;
        phase_ = Phase::AfterBody;
        return t == GUMBO_TAG_BODY ? Step::Done : Step::Again;
      case GUMBO_TAG_P:
        k = in_scope(t, Scope::Button);
        if (k == npos) {
          // An end tag without its paragraph makes an empty one.
          if (!push(GUMBO_TAG_P)) return Step::Out;
          pop();
          return Step::Done;
        }
        break;
      case GUMBO_TAG_LI: k = in_scope(t, Scope::List); break;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        // Any heading's end tag closes the nearest heading.
        k = find_in_scope([](const Open& e) { return !e.svg && has(e.tag, kHeading); }, Scope::Default);
        break;
      case GUMBO_TAG_FORM:
        if (!form_open_ || !top_is(GUMBO_TAG_FORM)) return Step::Out;
        // The parser takes the form off the stack without ending the text
        // node it is writing: the text before and after is one node.
        form_open_ = false;
        st_.pop_back();
        return Step::Done;
      case GUMBO_TAG_TEMPLATE:
      case GUMBO_TAG_APPLET:
      case GUMBO_TAG_MARQUEE:
      case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_BR: return Step::Out;
      default:
        if (has(t, kFormatting)) {
          if (!top_is(t)) return Step::Out;
          pop();
          return Step::Done;
        }
        if (has(t, kBlockEnd)) {
          k = in_scope(t, Scope::Default);
          break;
        }
        return any_other_end();
    }
    return k != npos && pop_through(k) ? Step::Done : Step::Out;
  }

  // The nearest element of the end tag's name, unless a special element
  // comes first (where the parser ignores the tag).
  Step any_other_end() {
    const GumboTag t = tok_.tag;
    for (std::size_t k = st_.size(); k-- > 0;) {
      const Open& e = st_[k];
      if (e.tag == t) {
        // The parser takes any unknown element for any unknown name.
        if (t == GUMBO_TAG_UNKNOWN && e.name != tok_.name) return Step::Out;
        return pop_through(k) ? Step::Done : Step::Out;
      }
      if (has(e.tag, kSpecial)) return Step::Out;
    }
    return Step::Out;
  }

  // ---- End of the document ---------------------------------------------------

  bool finish() {
    flush();
    while (!st_.empty()) pop();
    return true;
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::string_view in_;
  std::string changed_;  // the input stream, where it differs from the document
  const CancellationToken* ctx_;
  std::size_t i_ = 0;
  std::size_t steps_ = 0;
  std::string stopped_;
  Phase phase_ = Phase::Initial;
  bool form_open_ = false;  // the parser's form element pointer is set
  Token tok_;
  std::vector<Open> st_;
  std::string run_;      // the text node being written, when in <body>
  std::string decoded_;  // the character reference being read
  std::string buf_;
  std::string title_;
};

}  // namespace

std::optional<Result<Extracted>> streamHTML(std::string_view html, const CancellationToken* ctx) {
  return Reader(html, ctx).run();
}

}  // namespace velmora::kb::document
