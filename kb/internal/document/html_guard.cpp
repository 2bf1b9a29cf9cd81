/*
 * Rewrites an HTML document so that a tree-building parser cannot be driven into very deep stacks
 * or very long attribute lists. Guard::run walks the tokens from left to right; parse_tag fills
 * the shared tag_, and start_tag or end_tag then updates st_, a model of the parser's open
 * elements. Output is lazy: copied_ marks how much input has been dealt with, and text is written
 * to out_ when a token has to be dropped, shortened or preceded by inserted end tags. The model
 * must follow the parser's own rules closely, because the decisions to drop a tag or insert end
 * tags rest on it. A Guard serves one document, and one that needs no change yields nullopt.
 */
#include "internal/document/html_guard.hpp"

#include <gumbo.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "internal/document/html_tags.hpp"

namespace velmora::kb::document {

namespace {

// Compared with templates_ before a <template> is opened: with 16 counted, the 17th start tag is
// dropped.
constexpr std::size_t kMaxTemplates = 16;

using namespace html;

// The same tag name follows different rules in each namespace: an SVG title holds HTML content,
// while an HTML title holds raw text.
enum class Ns : std::uint8_t { Html, Svg, Math };

// One open element of the model. An HTML element with a known tag has an empty name, and end_name
// then takes the spelling from gumbo.
struct Entry {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  Ns ns = Ns::Html;
  bool html_ip = false;  // HTML integration point
  bool text_ip = false;  // MathML text integration point
  std::string name;      // for unknown and foreign elements
};

bool html_is(const Entry& e, GumboTag t) { return e.ns == Ns::Html && e.tag == t; }

// Special elements stop the search in generic_end and the <li>, <dd> and <dt> search, and they
// keep the adoption agency from being modelled. In foreign content just a few integration points
// count.
bool special(const Entry& e) {
  switch (e.ns) {
    case Ns::Html: return has(e.tag, kSpecial);
    case Ns::Math:
      return e.tag == GUMBO_TAG_MI || e.tag == GUMBO_TAG_MO || e.tag == GUMBO_TAG_MN || e.tag == GUMBO_TAG_MS ||
             e.tag == GUMBO_TAG_MTEXT || e.tag == GUMBO_TAG_ANNOTATION_XML;
    case Ns::Svg: return e.tag == GUMBO_TAG_FOREIGNOBJECT || e.tag == GUMBO_TAG_DESC;
  }
  return false;
}

enum class Scope { Default, Button, List, Table, Select };

// Tells whether a scope search must stop at this element. The searches test for a match first, so
// an element that is itself a boundary can still be found.
bool boundary(const Entry& e, Scope s) {
  // Select scope works the other way round from the rest: every element stops it except option and
  // optgroup.
  if (s == Scope::Select) return !(html_is(e, GUMBO_TAG_OPTION) || html_is(e, GUMBO_TAG_OPTGROUP));
  if (s == Scope::Table)
    return html_is(e, GUMBO_TAG_HTML) || html_is(e, GUMBO_TAG_TABLE) || html_is(e, GUMBO_TAG_TEMPLATE);
  switch (e.ns) {
    case Ns::Html:
      // These stop the default, button and list scopes alike; the last two each add elements of
      // their own.
      if (has(e.tag, kBoundary)) return true;
      if (s == Scope::Button) return e.tag == GUMBO_TAG_BUTTON;
      if (s == Scope::List) return e.tag == GUMBO_TAG_OL || e.tag == GUMBO_TAG_UL;
      return false;
    case Ns::Math: return special(e);
    // An SVG title bounds a scope although special() does not list it.
    case Ns::Svg: return special(e) || e.tag == GUMBO_TAG_TITLE;
  }
  return false;
}

bool ci_contains(std::string_view s, std::string_view lower_word) {
  // The sum on the left keeps the test right when the word is longer than the text; a subtraction
  // of the unsigned sizes would wrap around.
  for (std::size_t i = 0; i + lower_word.size() <= s.size(); ++i)
    if (ci_starts(s, i, lower_word)) return true;
  return false;
}

// The offsets and the value refer to the input, so emit can copy an attribute with its original
// case and quotes.
struct Attr {
  std::size_t begin = 0, end = 0;  // its source text, name to value
  std::string name;                // lower case
  std::string_view value;          // as written
};

struct Tag {
  std::size_t begin = 0, end = 0;  // '<' to after '>'
  std::size_t name_begin = 0, name_end = 0;
  bool end_tag = false;
  bool self_closing = false;
  std::string name;  // lower case
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::vector<Attr> attrs;

  // Returns the first attribute of that name, as the parser does with duplicates. The pointer
  // holds until the next parse_tag clears the list.
  const Attr* attr(std::string_view n) const {
    for (const auto& a : attrs)
      if (a.name == n) return &a;
    return nullptr;
  }
};

class Guard {
 public:
  explicit Guard(std::string_view in) : in_(in) {}

  std::optional<std::string> run() {
    std::size_t i = 0;
    const std::size_t n = in_.size();
    while (i < n) {
      // Text between tags is skipped without a look at it; it reaches the output later as part of
      // a copied range.
      const void* lt = std::memchr(in_.data() + i, '<', n - i);
      if (!lt) break;
      i = static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data());
      if (i + 1 >= n) break;
      char c = in_[i + 1];
      if (c == '!') {
        i = declaration(i);
      } else if (c == '?') {
        i = to_gt(i + 2);
      } else if (c == '/') {
        if (i + 2 >= n) break;
        char d = in_[i + 2];
        if (is_alpha(d)) {
          // An unfinished tag ends the scan. Whatever follows copied_ is still appended below, so
          // the input's tail is kept as written.
          if (!parse_tag(i, true)) break;
          i = tag_.end;
          end_tag();
        } else if (d == '>') {
          // "</>" produces no token, so it is stepped over without touching the model.
          i += 3;
        } else {
          // "</" before any other character opens a bogus comment that runs to the next '>'.
          i = to_gt(i + 2);
        }
      } else if (is_alpha(c)) {
        if (!parse_tag(i, false)) break;
        i = tag_.end;
        // Set before the tag is handled, so a doctype that comes after any start tag can no longer
        // change quirks_.
        seen_element_ = true;
        start_tag();
        if (verbatim_) break;  // <plaintext>: the rest is text
        if (!raw_.empty()) {
          // Skips text in which '<' does not start a tag: in "<script>a<b</script>" the "<b" must
          // not be read as an element. The scan resumes at the end tag, which pops the entry from
          // the model.
          i = raw_end(i);
          raw_.clear();
        }
      } else {
        // A '<' before a space, a digit or the like is plain text, as in "a < b".
        i += 1;
      }
    }
    if (!changed_) return std::nullopt;
    // Adds what follows the last change; no flush has covered it.
    out_.append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  // ---- Output: the input copied in ranges, with tokens left out or added ----

  void flush(std::size_t pos) {
    // copied_ never moves back. Several inserts for one token therefore come out in call order,
    // and the input before the token is written once.
    if (pos > copied_) out_.append(in_.substr(copied_, pos - copied_));
    copied_ = pos > copied_ ? pos : copied_;
  }
  void begin_change() {
    if (!changed_) {
      // The buffer is allocated at the first change, so an untouched document costs no copy. The
      // extra sixteenth leaves room for inserted end tags.
      out_.reserve(in_.size() + in_.size() / 16);
      changed_ = true;
    }
  }
  // Adds `s` before the current token.
  void insert(std::string_view s) {
    begin_change();
    flush(tag_.begin);
    out_.append(s);
  }
  // Leaves the current token out.
  void drop_token() {
    begin_change();
    flush(tag_.begin);
    // Moving past the tag is what removes it. Text appended after this call takes its place, which
    // emit and drop use.
    copied_ = tag_.end;
  }
  // The current tag with at most `keep` attributes.
  void emit(std::size_t keep = kMaxHTMLAttributes) {
    if (tag_.attrs.size() <= keep) return;  // copied as it stands
    // From here the tag is rebuilt from slices of the source. With 70 attributes and the default
    // bound, the first 64 are copied and six are lost.
    drop_token();
    out_.append(tag_.end_tag ? "</" : "<");
    out_.append(in_.substr(tag_.name_begin, tag_.name_end - tag_.name_begin));
    if (!tag_.end_tag)
      for (std::size_t k = 0; k < keep; ++k) {
        out_.push_back(' ');
        out_.append(in_.substr(tag_.attrs[k].begin, tag_.attrs[k].end - tag_.attrs[k].begin));
      }
    out_.append(tag_.self_closing && !tag_.end_tag ? "/>" : ">");
  }

  // ---- Tokenizer ------------------------------------------------------------

  std::size_t to_gt(std::size_t from) const {
    std::size_t gt = in_.find('>', from);
    // Without a '>' the construct swallows the rest of the input, and the returned size ends the
    // main loop.
    return gt == std::string_view::npos ? in_.size() : gt + 1;
  }

  // "<!": comment, doctype, CDATA section or bogus comment; returns its end.
  std::size_t declaration(std::size_t i) {
    const std::size_t n = in_.size();
    if (in_.compare(i, 4, "<!--") == 0) {
      std::size_t p = i + 4;
      // "<!-->" and "<!--->" are complete, empty comments. The general search below would miss
      // their ends and run on into the document.
      if (p < n && in_[p] == '>') return p + 1;
      if (in_.compare(p, 2, "->") == 0) return p + 2;
      for (;;) {
        std::size_t dd = in_.find("--", p);
        if (dd == std::string_view::npos) return n;
        if (dd + 2 < n && in_[dd + 2] == '>') return dd + 3;
        if (dd + 3 < n && in_[dd + 2] == '!' && in_[dd + 3] == '>') return dd + 4;
        // Advances by one, not two, so overlapping dashes are seen: in "a--->" the first "--" is
        // followed by '-', the second by '>'.
        p = dd + 1;
      }
    }
    if (ci_starts(in_, i + 2, "doctype")) {
      std::size_t end = to_gt(i + 2);
      // Only the first doctype counts, and only before any start tag. The offset 9 skips "<!" and
      // the seven letters of "doctype".
      if (!seen_element_ && !seen_doctype_) doctype(in_.substr(i + 9, end - (i + 9)));
      seen_doctype_ = true;
      return end;
    }
    // CDATA exists only in foreign content. Inside HTML "<![CDATA[a>b]]>" is a bogus comment
    // ending at the first '>', which leaves "b]]>" as text.
    if (in_.compare(i + 2, 7, "[CDATA[") == 0 && !st_.empty() && st_.back().ns != Ns::Html) {
      std::size_t e = in_.find("]]>", i + 9);
      return e == std::string_view::npos ? n : e + 3;
    }
    return to_gt(i + 2);
  }

  // No quirks for "<!DOCTYPE html>", for XHTML and for HTML 4.01 with a
  // system identifier; quirks otherwise (close enough for the one rule that
  // depends on it: whether <table> closes a <p>).
  void doctype(std::string_view rest) {
    std::size_t k = 0;
    while (k < rest.size() && is_ws(rest[k])) ++k;
    std::size_t name_start = k;
    while (k < rest.size() && !is_ws(rest[k]) && rest[k] != '>') ++k;
    std::string name;
    for (char c : rest.substr(name_start, k - name_start)) name.push_back(lower(c));
    std::string_view ids = rest.substr(k);
    std::size_t quotes = 0;
    for (char c : ids) quotes += c == '"' || c == '\'';
    bool pub = ci_contains(ids, "public");
    // Two quoted identifiers hold at least four quotation marks, so a count of 2 means that the
    // system identifier is absent. Without "public" the name alone decides.
    quirks_ = !(name == "html" &&
                (!pub || ci_contains(ids, "xhtml") || (ci_contains(ids, "html 4.01") && quotes >= 4)));
  }

  // The tag at `i` into tag_; false when the document ends inside it (the
  // parser then drops it).
  bool parse_tag(std::size_t i, bool end) {
    const std::size_t n = in_.size();
    // The same tag_ is reused for every tag, so the fields and lists are reset here. After a false
    // return it is half filled and must not be used.
    Tag& t = tag_;
    t.begin = i;
    t.end_tag = end;
    t.self_closing = false;
    t.attrs.clear();
    t.name.clear();
    std::size_t p = i + (end ? 2 : 1);
    t.name_begin = p;
    while (p < n && !is_ws(in_[p]) && in_[p] != '/' && in_[p] != '>') t.name.push_back(lower(in_[p++]));
    t.name_end = p;
    // A name over 32 characters is not looked up; it is handled as unknown and told apart by its
    // text.
    t.tag = t.name.size() <= 32 ? gumbo_tagn_enum(t.name.data(), static_cast<unsigned>(t.name.size()))
                                : GUMBO_TAG_UNKNOWN;
    for (;;) {
      while (p < n && is_ws(in_[p])) ++p;
      if (p >= n) return false;
      if (in_[p] == '>') {
        t.end = p + 1;
        return true;
      }
      // A '/' that does not end the tag is skipped like white space, as in "<br/ class=x>".
      if (in_[p] == '/') {
        if (p + 1 < n && in_[p + 1] == '>') {
          t.self_closing = true;
          t.end = p + 2;
          return true;
        }
        ++p;
        continue;
      }
      Attr a;
      a.begin = p;
      // The first character is taken whatever it is, even '='. That makes every round of the loop
      // advance, and "=b" becomes an attribute name.
      a.name.push_back(lower(in_[p++]));
      while (p < n && !is_ws(in_[p]) && in_[p] != '/' && in_[p] != '>' && in_[p] != '=')
        a.name.push_back(lower(in_[p++]));
      // White space may stand before '='. If no '=' follows, as in "<a b c>", the attribute ends
      // here and not at the next one.
      std::size_t after_name = p;
      while (p < n && is_ws(in_[p])) ++p;
      if (p < n && in_[p] == '=') {
        ++p;
        while (p < n && is_ws(in_[p])) ++p;
        if (p >= n) return false;
        if (in_[p] == '"' || in_[p] == '\'') {
          // A quoted value may contain '>', so only the matching quote ends it. Without one the
          // tag never closes.
          std::size_t close = in_.find(in_[p], p + 1);
          if (close == std::string_view::npos) return false;
          a.value = in_.substr(p + 1, close - p - 1);
          p = close + 1;
        } else if (in_[p] != '>') {
          // A '/' belongs to an unquoted value, as in href=/a/b, so only white space and '>' end
          // it.
          std::size_t start = p;
          while (p < n && !is_ws(in_[p]) && in_[p] != '>') ++p;
          a.value = in_.substr(start, p - start);
        }
        a.end = p;
      } else {
        a.end = after_name;
      }
      // Duplicates are listed too and count towards the attribute bound.
      t.attrs.push_back(std::move(a));
    }
  }

  // Where the raw text of the element raw_ ends: its end tag, or the end.
  std::size_t raw_end(std::size_t from) const {
    std::size_t end = raw_text_end(in_, from, raw_);
    return end == std::string_view::npos ? in_.size() : end;
  }

  // ---- Model of the stack of open elements -----------------------------------

  static std::string end_name(const Entry& e) {
    if (!e.name.empty()) return e.name;
    return gumbo_normalized_tagname(e.tag);
  }

  // Pops st_[idx..]. A formatting element among the elements above st_[idx]
  // would stay in the parser's formatting list and be cloned at the next
  // text: the elements from the top down to the lowest such one are closed
  // by end tags of their own first.
  void close_through(std::size_t idx) {
    // The search starts above idx, because the element at idx is closed by the token itself. With
    // [div, p, b, i, span] and idx at p, lowest is b.
    std::size_t lowest = st_.size();
    for (std::size_t k = idx + 1; k < st_.size(); ++k)
      if (st_[k].ns == Ns::Html && has(st_[k].tag, kFormatting)) {
        lowest = k;
        break;
      }
    if (lowest < st_.size()) {
      std::string ends;
      // Inner elements must close first, so that example gives "</span></i></b>". For [p, span, b]
      // it is just "</b>", and the parser closes the span itself.
      for (std::size_t k = st_.size(); k-- > lowest;) ends += "</" + end_name(st_[k]) + ">";
      insert(ends);
    }
    st_.resize(idx);
  }
  void close_above(std::size_t idx) {
    // Leaves st_[idx] open, and does nothing when it is already the top.
    if (idx + 1 < st_.size()) close_through(idx + 1);
  }

  template <class Pred>
  std::size_t find_in_scope(Pred pred, Scope s) const {
    for (std::size_t k = st_.size(); k-- > 0;) {
      // The match comes before the boundary test, so a table is found in table scope although it
      // ends that scope.
      if (pred(st_[k])) return k;
      if (boundary(st_[k], s)) return npos;
    }
    return npos;
  }
  std::size_t in_scope(GumboTag t, Scope s) const {
    return find_in_scope([t](const Entry& e) { return html_is(e, t); }, s);
  }
  bool top_is(GumboTag t) const { return !st_.empty() && html_is(st_.back(), t); }

  bool special_above(std::size_t idx) const {
    for (std::size_t k = idx + 1; k < st_.size(); ++k)
      if (special(st_[k])) return true;
    return false;
  }

  // Records tag_ as open and also puts it out through emit. A caller must not call emit as well,
  // or a shortened tag would be written twice. Closing calls have to come before push, since st_
  // is cut from the top.
  void push(Ns ns = Ns::Html) {
    Entry e;
    e.tag = tag_.tag;
    e.ns = ns;
    if (tag_.tag == GUMBO_TAG_UNKNOWN || ns != Ns::Html) e.name = tag_.name;
    if (ns == Ns::Svg)
      e.html_ip = e.tag == GUMBO_TAG_FOREIGNOBJECT || e.tag == GUMBO_TAG_DESC || e.tag == GUMBO_TAG_TITLE;
    if (ns == Ns::Math) {
      e.text_ip = e.tag == GUMBO_TAG_MI || e.tag == GUMBO_TAG_MO || e.tag == GUMBO_TAG_MN || e.tag == GUMBO_TAG_MS ||
                  e.tag == GUMBO_TAG_MTEXT;
      // Whether annotation-xml takes HTML content depends on its encoding attribute, compared
      // without regard to case.
      if (e.tag == GUMBO_TAG_ANNOTATION_XML)
        if (const Attr* enc = tag_.attr("encoding")) {
          std::string v;
          for (char c : enc->value) v.push_back(lower(c));
          e.html_ip = v == "text/html" || v == "application/xhtml+xml";
        }
    }
    if (e.ns == Ns::Html && e.tag == GUMBO_TAG_TEMPLATE) ++templates_;
    st_.push_back(std::move(e));
    emit();
  }
  // Adds an element the parser creates without a tag in the source, so nothing is written to the
  // output.
  void push_implied(GumboTag t) {
    Entry e;
    e.tag = t;
    st_.push_back(std::move(e));
  }

  // Whether the start tag would open an element (raw text elements aside,
  // which are never left out).
  bool would_push() const {
    // Predicts the effect of start_tag without changing the model. The branches there and here
    // have to agree: a case that pushes but returns false here would escape the depth bound.
    const GumboTag t = tag_.tag;
    if (!html_context_for_start() && !breaks_out()) return !tag_.self_closing;
    if (in_select()) return t == GUMBO_TAG_OPTION || t == GUMBO_TAG_OPTGROUP || t == GUMBO_TAG_TEMPLATE;
    if (t == GUMBO_TAG_UNKNOWN) return true;
    // A <col> directly in a table is not kept open, but it brings an implied colgroup that is.
    if (has(t, kVoid) || has(t, kRaw)) return t == GUMBO_TAG_COL && table_mode_is_table();
    switch (t) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_FRAMESET:
      case GUMBO_TAG_PLAINTEXT: return false;
      case GUMBO_TAG_FORM: return !form_open_ || open_template();
      case GUMBO_TAG_SVG:
      case GUMBO_TAG_MATH: return !tag_.self_closing;
      default: break;
    }
    if (has(t, kTablePart)) {
      std::size_t at = 0;
      // Outside a table the parser ignores table parts, so they open nothing.
      return table_mode(at) != Mode::Body;
    }
    return true;
  }
  bool open_template() const {
    for (std::size_t k = st_.size(); k-- > 0;)
      if (html_is(st_[k], GUMBO_TAG_TEMPLATE)) return true;
    return false;
  }
  bool table_mode_is_table() const {
    std::size_t at = 0;
    return table_mode(at) == Mode::Table;
  }

  // Below the depth bound: the start tag goes, and its end tag after it.
  void drop(bool html_context) {
    // The depth bound leads here from 509 open elements on, since 509 + 3 reaches 512. The model
    // is left as it was, and the text inside joins the element that is open now.
    drop_token();
    // Names are counted while there are few of them; an end tag left in is
    // stray and closes nothing that matters.
    if (dropped_.size() < 4096 || dropped_.count(tag_.name)) ++dropped_[tag_.name];
    if (html_context && tag_.tag != GUMBO_TAG_UNKNOWN && has(tag_.tag, kLine)) out_.append("<br>");
  }

  // Walks down past options, optgroups, scripts and templates; the first other element decides.
  // [select, optgroup, option] is in a select.
  bool in_select() const {
    for (std::size_t k = st_.size(); k-- > 0;) {
      if (html_is(st_[k], GUMBO_TAG_OPTION) || html_is(st_[k], GUMBO_TAG_OPTGROUP) ||
          html_is(st_[k], GUMBO_TAG_SCRIPT) || html_is(st_[k], GUMBO_TAG_TEMPLATE))
        continue;
      return html_is(st_[k], GUMBO_TAG_SELECT);
    }
    return false;
  }
  // Callers ask in_select first, which guarantees that a select is found.
  std::size_t select_index() const {
    for (std::size_t k = st_.size(); k-- > 0;)
      if (html_is(st_[k], GUMBO_TAG_SELECT)) return k;
    return npos;
  }

  enum class Mode { Body, Table, TableBody, Row, Cell, Caption, ColGroup };
  // The table insertion mode from the nearest table element; index in `at`.
  Mode table_mode(std::size_t& at) const {
    // Elements that are not part of a table are passed over: [table, tbody, tr, td, div] gives
    // Cell with `at` on the td. A template hides the table around it. If nothing is found, `at`
    // keeps the caller's value.
    for (std::size_t k = st_.size(); k-- > 0;) {
      const Entry& e = st_[k];
      if (e.ns != Ns::Html) continue;
      at = k;
      switch (e.tag) {
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH: return Mode::Cell;
        case GUMBO_TAG_TR: return Mode::Row;
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TFOOT: return Mode::TableBody;
        case GUMBO_TAG_CAPTION: return Mode::Caption;
        case GUMBO_TAG_COLGROUP: return Mode::ColGroup;
        case GUMBO_TAG_TABLE: return Mode::Table;
        case GUMBO_TAG_TEMPLATE:
        case GUMBO_TAG_HTML: return Mode::Body;
        default: break;
      }
    }
    return Mode::Body;
  }

  bool html_context_for_start() const {
    // The tags <html>, <head> and <body> are never pushed as HTML elements, so an empty stack
    // stands for the top level of the document.
    if (st_.empty()) return true;
    const Entry& e = st_.back();
    if (e.ns == Ns::Html) return true;
    // Inside a MathML text integration point, tags follow the HTML rules except these two, which
    // stay MathML.
    if (e.text_ip && tag_.tag != GUMBO_TAG_MGLYPH && tag_.tag != GUMBO_TAG_MALIGNMARK) return true;
    if (e.ns == Ns::Math && e.tag == GUMBO_TAG_ANNOTATION_XML && tag_.tag == GUMBO_TAG_SVG) return true;
    return e.html_ip;
  }

  bool breaks_out() const {
    // <font> leaves foreign content only with one of these attributes; otherwise it is an ordinary
    // foreign element.
    if (tag_.tag == GUMBO_TAG_FONT) return tag_.attr("color") || tag_.attr("face") || tag_.attr("size");
    return tag_.tag != GUMBO_TAG_UNKNOWN && has(tag_.tag, kBreakout);
  }

  // ---- Start tags ------------------------------------------------------------

  void start_tag() {
    // Decided before the model changes: a tag that is left out must not have
    // closed anything either. Three levels of room: a cell can bring an
    // implied body and row.
    if (st_.size() + 3 >= kMaxHTMLDepth && would_push()) return drop(html_context_for_start() && !in_select());
    // The parser keeps a mode for every <template> until its end tag, even
    // one it has closed otherwise, and looks through them: few at a time.
    if (tag_.tag == GUMBO_TAG_TEMPLATE && html_context_for_start() && templates_ >= kMaxTemplates) return drop(false);
    // In foreign content a tag either stays foreign or breaks out. Breaking out pops entries down
    // to an HTML element or integration point, and the tag then goes through the HTML rules.
    if (!html_context_for_start()) {
      if (!breaks_out()) {
        if (tag_.self_closing) return emit();
        // A foreign child takes its parent's namespace.
        return push(st_.back().ns);
      }
      while (!st_.empty() && st_.back().ns != Ns::Html && !st_.back().html_ip && !st_.back().text_ip) st_.pop_back();
    }
    // A true result means something was closed or implied and the tag must be looked at again. A
    // <td> in [table, caption, select] takes all four rounds: close the select, close the caption,
    // imply a tbody, then imply a tr and push the td.
    for (int round = 0; round < 4; ++round)
      if (!start_html()) return;
  }

  // One start tag by the HTML rules; true to process it again.
  bool start_html() {
    const GumboTag t = tag_.tag;
    // Select and table parts come first, since there they override what a tag would do in the
    // body.
    if (in_select()) return start_in_select();
    if (t != GUMBO_TAG_UNKNOWN && has(t, kTablePart)) return start_table_part();
    switch (t) {
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_BODY: {
        // The parser merges repeated tags into one element, so the bound runs over all of them.
        // After 40 attributes on one <body>, a second with 30 keeps 24.
        std::size_t& seen = t == GUMBO_TAG_HTML ? html_attrs_ : body_attrs_;
        std::size_t keep = seen >= kMaxHTMLAttributes ? 0 : kMaxHTMLAttributes - seen;
        if (keep > tag_.attrs.size()) keep = tag_.attrs.size();
        seen += keep;
        emit(keep);
        return false;
      }
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_FRAMESET: emit(); return false;
      case GUMBO_TAG_HR:
      case GUMBO_TAG_ISINDEX:
        close_p();
        emit();
        return false;
      case GUMBO_TAG_PLAINTEXT:
        close_p();
        push();
        // Nothing ends plaintext, so run stops scanning when it sees this flag.
        verbatim_ = true;
        return false;
      case GUMBO_TAG_XMP:
        close_p();
        push();
        raw_ = tag_.name;
        return false;
      case GUMBO_TAG_FORM: {
        // Forms nest only inside a template.
        bool in_template = open_template();
        // The parser ignores this inner form. The tag may stay in the text, but the model must not
        // gain an entry.
        if (form_open_ && !in_template) {
          emit();
          return false;
        }
        close_p();
        push();
        // Stays set until a </form> arrives, even if the form entry has been popped in some other
        // way.
        if (!in_template) form_open_ = true;
        return false;
      }
      case GUMBO_TAG_LI:
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT: {
        // A new item closes the open one of its kind, through any div, p or address: [ul, li, div]
        // loses li and div. Another special element stops the search, so an <li> in a nested list
        // leaves the outer item open.
        for (std::size_t k = st_.size(); k-- > 0;) {
          const Entry& e = st_[k];
          bool same = t == GUMBO_TAG_LI ? html_is(e, GUMBO_TAG_LI)
                                        : (html_is(e, GUMBO_TAG_DD) || html_is(e, GUMBO_TAG_DT));
          if (same) {
            close_through(k);
            break;
          }
          if (special(e) && !html_is(e, GUMBO_TAG_ADDRESS) && !html_is(e, GUMBO_TAG_DIV) && !html_is(e, GUMBO_TAG_P))
            break;
        }
        close_p();
        push();
        return false;
      }
      case GUMBO_TAG_BUTTON: {
        if (std::size_t k = in_scope(GUMBO_TAG_BUTTON, Scope::Default); k != npos) close_through(k);
        push();
        return false;
      }
      case GUMBO_TAG_A:
      case GUMBO_TAG_NOBR: {
        // An open one is closed first by the adoption agency: modelled
        // only when no special element stands above it.
        for (std::size_t k = st_.size(); k-- > 0;) {
          const Entry& e = st_[k];
          // Markers cut off the formatting list, so an <a> beyond one is not closed by this tag.
          if (e.ns == Ns::Html && has(e.tag, kMarker)) break;
          if (t == GUMBO_TAG_NOBR && boundary(e, Scope::Default)) break;
          if (html_is(e, t)) {
            if (!special_above(k)) close_through(k);
            break;
          }
        }
        push();
        return false;
      }
      case GUMBO_TAG_TABLE: {
        std::size_t at = 0;
        Mode m = table_mode(at);
        // A <table> straight inside table structure ends the open table first. In a cell or
        // caption it nests, and it closes an open <p> unless the document is in quirks mode.
        if (m == Mode::Table || m == Mode::TableBody || m == Mode::Row) {
          if (std::size_t k = in_scope(GUMBO_TAG_TABLE, Scope::Table); k != npos) close_through(k);
        } else if (!quirks_) {
          close_p();
        }
        push();
        return false;
      }
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
        if (top_is(GUMBO_TAG_OPTION)) close_through(st_.size() - 1);
        push();
        return false;
      case GUMBO_TAG_RP:
      case GUMBO_TAG_RT:
        // Within ruby these entries are popped without written end tags; none of them is a
        // formatting element that could be cloned.
        if (in_scope(GUMBO_TAG_RUBY, Scope::Default) != npos)
          while (!st_.empty() && st_.back().ns == Ns::Html &&
                 (st_.back().tag == GUMBO_TAG_DD || st_.back().tag == GUMBO_TAG_DT || st_.back().tag == GUMBO_TAG_LI ||
                  st_.back().tag == GUMBO_TAG_OPTION || st_.back().tag == GUMBO_TAG_OPTGROUP ||
                  st_.back().tag == GUMBO_TAG_P || st_.back().tag == GUMBO_TAG_RP || st_.back().tag == GUMBO_TAG_RT))
            st_.pop_back();
        push();
        return false;
      case GUMBO_TAG_MATH:
      case GUMBO_TAG_SVG:
        if (tag_.self_closing) return emit(), false;
        // The root gets the foreign namespace itself, so its children are handled as foreign
        // content.
        push(t == GUMBO_TAG_SVG ? Ns::Svg : Ns::Math);
        return false;
      default: break;
    }
    if (t != GUMBO_TAG_UNKNOWN && has(t, kVoid)) return emit(), false;
    if (t != GUMBO_TAG_UNKNOWN && has(t, kRaw)) {
      // Never dropped: its text must stay raw text. One level at most
      // beyond the bound, and only until its end tag.
      push();
      raw_ = tag_.name;
      return false;
    }
    if (t != GUMBO_TAG_UNKNOWN && has(t, kPCloser)) {
      close_p();
      // A heading directly inside a heading closes it: <h2> with h1 on top pops the h1. A heading
      // further down stays open.
      if (has(t, kHeading) && !st_.empty() && st_.back().ns == Ns::Html && has(st_.back().tag, kHeading))
        close_through(st_.size() - 1);
    }
    push();
    return false;
  }

  void close_p() {
    // Button scope keeps a paragraph outside a button open when a block starts inside that button.
    if (std::size_t k = in_scope(GUMBO_TAG_P, Scope::Button); k != npos) close_through(k);
  }

  bool start_in_select() {
    const GumboTag t = tag_.tag;
    std::size_t sel = select_index();
    switch (t) {
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
        // A plain pop is enough here, as nothing stands above the top entry that would need an end
        // tag.
        if (top_is(GUMBO_TAG_OPTION)) st_.pop_back();
        if (t == GUMBO_TAG_OPTGROUP && top_is(GUMBO_TAG_OPTGROUP)) st_.pop_back();
        push();
        return false;
      case GUMBO_TAG_SELECT:
        // A <select> inside a select acts as its end tag: the open one closes and no new one is
        // pushed.
        close_through(sel);
        emit();
        return false;
      case GUMBO_TAG_INPUT:
      case GUMBO_TAG_KEYGEN:
      // These controls cannot stand in a select, so it closes and the tag is handled again by the
      // rules outside.
      case GUMBO_TAG_TEXTAREA: close_through(sel); return true;
      case GUMBO_TAG_SCRIPT:
        push();
        raw_ = tag_.name;
        return false;
      case GUMBO_TAG_TEMPLATE: push(); return false;
      case GUMBO_TAG_CAPTION:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        // A table tag ends the select only when a table element encloses it; otherwise the parser
        // ignores the tag.
        if (std::size_t at = 0; table_mode_below(sel, at)) {
          close_through(sel);
          return true;
        }
        emit();
        return false;
      default:
        emit();  // ignored by the parser
        return false;
    }
  }
  // Whether a table element encloses st_[idx].
  bool table_mode_below(std::size_t idx, std::size_t& at) const {
    // Starts below idx, so the select itself is not examined.
    for (std::size_t k = idx; k-- > 0;) {
      const Entry& e = st_[k];
      if (e.ns == Ns::Html && (e.tag == GUMBO_TAG_TABLE || e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH ||
                               e.tag == GUMBO_TAG_TR || e.tag == GUMBO_TAG_TBODY || e.tag == GUMBO_TAG_THEAD ||
                               e.tag == GUMBO_TAG_TFOOT || e.tag == GUMBO_TAG_CAPTION)) {
        at = k;
        return true;
      }
    }
    return false;
  }

  bool start_table_part() {
    const GumboTag t = tag_.tag;
    std::size_t at = 0;
    // Each level closes or implies one step and asks for another round until the tag fits.
    // "<table><td>" implies a tbody, then a tr, and ends as [table, tbody, tr, td].
    switch (table_mode(at)) {
      case Mode::Body:
        emit();  // ignored outside tables
        return false;
      case Mode::Cell:
      case Mode::Caption: close_through(at); return true;
      case Mode::ColGroup:
        // <col> has no content and leaves the colgroup open for the next one; other table parts
        // close it and are tried again in the table.
        if (t == GUMBO_TAG_COL) return emit(), false;
        close_through(at);
        return true;
      case Mode::Row:
        if (t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) {
          close_above(at);
          push();
          return false;
        }
        close_through(at);
        return true;
      case Mode::TableBody:
        if (t == GUMBO_TAG_TR || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) {
          close_above(at);
          if (t != GUMBO_TAG_TR) push_implied(GUMBO_TAG_TR);
          push();
          return false;
        }
        close_through(at);
        return true;
      case Mode::Table:
        // Anything left open above the table goes first, so the new part becomes its direct child.
        close_above(at);
        if (t == GUMBO_TAG_TR || t == GUMBO_TAG_TD || t == GUMBO_TAG_TH) {
          push_implied(GUMBO_TAG_TBODY);
          return true;
        }
        if (t == GUMBO_TAG_COL) {
          // The implied colgroup stays on the stack, so a following <col> finds ColGroup mode.
          push_implied(GUMBO_TAG_COLGROUP);
          emit();
          return false;
        }
        push();
        return false;
    }
    return false;
  }

  // ---- End tags --------------------------------------------------------------

  void end_tag() {
    // Dropped elements lie deepest, so their end tags come first. After two dropped <div> tags,
    // the next two </div> go as well and the third reaches the model.
    if (!dropped_.empty()) {
      auto it = dropped_.find(tag_.name);
      if (it != dropped_.end()) {
        drop_token();
        if (--it->second == 0) dropped_.erase(it);
        return;
      }
    }
    emit();  // an end tag's attributes mean nothing: past the bound none are kept
    // The nearest foreign element of that name closes, and the search ends at the first HTML
    // entry. All entries cut this way are foreign, so no formatting element needs an end tag.
    // Without a match the HTML rules apply.
    if (!st_.empty() && st_.back().ns != Ns::Html) {
      for (std::size_t k = st_.size(); k-- > 0;) {
        const Entry& e = st_[k];
        if (e.ns == Ns::Html) break;
        if (end_name(e) == tag_.name) {
          st_.resize(k);
          return;
        }
      }
    }
    // A second round follows when a table end tag has closed a select: </table> first closes the
    // select, then the table.
    for (int round = 0; round < 3; ++round)
      if (!end_html()) return;
  }

  bool end_html() {
    const GumboTag t = tag_.tag;
    if (in_select()) {
      std::size_t sel = select_index();
      switch (t) {
        case GUMBO_TAG_OPTION:
          if (top_is(GUMBO_TAG_OPTION)) st_.pop_back();
          return false;
        case GUMBO_TAG_OPTGROUP:
          // An option directly in the optgroup closes together with it, so </optgroup> can pop two
          // entries.
          if (top_is(GUMBO_TAG_OPTION) && st_.size() >= 2 && html_is(st_[st_.size() - 2], GUMBO_TAG_OPTGROUP))
            st_.pop_back();
          if (top_is(GUMBO_TAG_OPTGROUP)) st_.pop_back();
          return false;
        case GUMBO_TAG_SELECT: close_through(sel); return false;
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_TBODY:
        case GUMBO_TAG_TFOOT:
        case GUMBO_TAG_THEAD:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_TD:
        case GUMBO_TAG_TH:
          // The tag counts only if its element is open around the select; otherwise the parser
          // ignores it and the select stays open.
          if (in_scope(t, Scope::Table) != npos) {
            close_through(sel);
            return true;
          }
          return false;
        default:
          if (top_is(t) && t == GUMBO_TAG_SCRIPT) st_.pop_back();
          return false;
      }
    }
    if (t == GUMBO_TAG_UNKNOWN) return generic_end(), false;
    if (has(t, kRaw) || t == GUMBO_TAG_PLAINTEXT) {
      // Raw text holds no tags, so the element is normally still on top when its end tag arrives.
      if (top_is(t)) st_.pop_back();
      else generic_end();
      return false;
    }
    std::size_t k = npos;
    switch (t) {
      case GUMBO_TAG_BODY:
      case GUMBO_TAG_HTML:
      case GUMBO_TAG_HEAD:
      case GUMBO_TAG_BR:
      case GUMBO_TAG_COL: return false;
      case GUMBO_TAG_P: k = in_scope(t, Scope::Button); break;
      case GUMBO_TAG_LI: k = in_scope(t, Scope::List); break;
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        // Any heading end tag closes the nearest open heading, whatever its level: </h2> closes an
        // <h1>.
        k = find_in_scope([](const Entry& e) { return e.ns == Ns::Html && has(e.tag, kHeading); }, Scope::Default);
        break;
      case GUMBO_TAG_FORM:
        // Cleared even when no form is in scope. Just the form's own entry is erased, so in
        // "<form><div></form>" the div stays open.
        form_open_ = false;
        if (std::size_t f = in_scope(t, Scope::Default); f != npos)
          st_.erase(st_.begin() + static_cast<std::ptrdiff_t>(f));
        return false;
      case GUMBO_TAG_APPLET:
      case GUMBO_TAG_MARQUEE:
      case GUMBO_TAG_OBJECT:
      case GUMBO_TAG_TABLE:
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_TR:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
      case GUMBO_TAG_CAPTION: k = in_scope(t, Scope::Table); break;
      case GUMBO_TAG_TEMPLATE:
        // Takes the nearest template whatever stands above it. This is the one place where
        // templates_ goes down.
        for (std::size_t j = st_.size(); j-- > 0;)
          if (html_is(st_[j], GUMBO_TAG_TEMPLATE)) {
            k = j;
            if (templates_ > 0) --templates_;
            break;
          }
        break;
      case GUMBO_TAG_COLGROUP:
        // A colgroup closes only as the current element; from deeper inside, its end tag has no
        // effect.
        if (top_is(t)) k = st_.size() - 1;
        break;
      case GUMBO_TAG_OPTION:
        if (top_is(t)) k = st_.size() - 1;
        break;
      default:
        if (has(t, kBlockEnd)) {
          k = in_scope(t, Scope::Default);
          break;
        }
        if (has(t, kFormatting)) {
          // The adoption agency: modelled when no special element stands
          // above the element; otherwise it moves elements about without
          // deepening the stack, and the model keeps what it has.
          for (std::size_t j = st_.size(); j-- > 0;) {
            const Entry& e = st_[j];
            if (html_is(e, t)) {
              // Otherwise k stays npos and the model is left unchanged.
              if (!special_above(j)) k = j;
              break;
            }
            if ((e.ns == Ns::Html && has(e.tag, kMarker)) || boundary(e, Scope::Default)) {
              if (e.ns == Ns::Html && has(e.tag, kMarker)) generic_end();
              break;
            }
          }
          break;
        }
        generic_end();
        return false;
    }
    // With npos the tag closed nothing; it stays in the output as a stray tag.
    if (k != npos) close_through(k);
    return false;
  }

  // "Any other end tag": the nearest element of that name unless a special
  // element comes first (an unknown name matches any unknown element).
  void generic_end() {
    for (std::size_t k = st_.size(); k-- > 0;) {
      const Entry& e = st_[k];
      // Only HTML entries can match. A foreign one is passed over or, if special, ends the search.
      if (html_is(e, tag_.tag)) {
        close_through(k);
        return;
      }
      if (special(e)) return;
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // A view of the caller's text, which must outlive the Guard; the attribute values point into it
  // too.
  std::string_view in_;
  std::string out_;
  // Input before this offset has been written to out_ or left out on purpose.
  std::size_t copied_ = 0;
  bool changed_ = false;

  Tag tag_;
  // Open elements from the outermost to the current one at the back.
  std::vector<Entry> st_;
  // Dropped start tags still waiting for their end tag, counted by lower-case name. Entries at
  // zero are erased.
  std::unordered_map<std::string, std::size_t> dropped_;
  // Set by a start tag that opens raw text and cleared by run once that text is skipped.
  std::string raw_;
  bool verbatim_ = false;
  bool form_open_ = false;
  // True from the start, since a document without a doctype is in quirks mode.
  bool quirks_ = true;
  bool seen_element_ = false;
  bool seen_doctype_ = false;
  // Can exceed the number of template entries in st_, because close_through pops them without
  // lowering it.
  std::size_t templates_ = 0;  // <template> start tags not ended by their end tag
  // Attributes kept so far over all <html> tags, at most kMaxHTMLAttributes; body_attrs_ does the
  // same for <body>.
  std::size_t html_attrs_ = 0;
  std::size_t body_attrs_ = 0;
};

}  // namespace

std::optional<std::string> boundHTML(std::string_view html) {
  // A fresh Guard for each call, because run moves its output away and leaves the state used up.
  // The returned string owns its text and does not depend on the input.
  Guard g(html);
  return g.run();
}

}  // namespace velmora::kb::document
