// Markdown to plain text: headings, paragraphs, lists, quotes and code blocks
// are written whole; everything else only through the blocks it contains.
#include <md4c.h>

#include <cstdint>

#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

namespace {

enum class Capture { None, Heading, Paragraph, List, Quote, Code };

// Collects the output while md4c walks the document. The outermost heading, paragraph, list, quote
// or code block is captured: begin clears the buffer, the text callback fills inline_text, and
// finish writes it to out. Blocks inside it only raise depth, so a quote's paragraph is not
// written a second time on its own.
struct Walker {
  std::string out;
  std::string title;
  bool title_set = false;

  Capture capture = Capture::None;
  unsigned level = 0;   // heading level of the captured heading
  int depth = 0;        // blocks open inside the captured one
  int nested_code = 0;  // code blocks open inside a captured list or quote
  std::string inline_text;

  void begin(Capture c) {
    capture = c;
    depth = 0;
    nested_code = 0;
    inline_text.clear();
  }

  void finish() {
    std::string_view text = utf8::trim(inline_text);
    switch (capture) {
      case Capture::Heading: {
        // The id goes before the title is taken, so neither body nor title has it; "## Intro {#a}"
        // becomes the line "## Intro".
        text = strip_heading_id(text);
        out += '\n';
        out.append(level, '#');
        out += ' ';
        out += text;
        out += '\n';
        // The first level 1 heading with text wins; an empty one leaves the title open for a later
        // heading.
        if (!title_set && level == 1 && !text.empty()) {
          title.assign(text);
          title_set = true;
        }
        break;
      }
      case Capture::Paragraph:
      case Capture::List:
        if (!text.empty()) {
          out += text;
          out += "\n\n";
        }
        break;
      case Capture::Quote:
        if (!text.empty()) {
          out += "> ";
          out += text;
          out += "\n\n";
        }
        break;
      case Capture::Code:
        // Untrimmed, unlike the other cases, so the indentation of the first code line is kept.
        out += inline_text;
        out += "\n\n";
        break;
      case Capture::None: break;
    }
    capture = Capture::None;
  }

  // "Heading {#id}": the explicit id is not part of the text.
  static std::string_view strip_heading_id(std::string_view t) {
    if (t.size() < 4 || t.back() != '}') return t;
    size_t open = t.rfind("{#");
    // The first '}' after the last "{#" must be the final character: in "Intro {#a}" open is 6 and
    // the '}' is at 9 of 10 characters, so "Intro" is left.
    if (open == std::string_view::npos || t.find('}', open) != t.size() - 1) return t;
    return utf8::trim(t.substr(0, open));
  }
};

void append_entity(std::string& out, std::string_view e) {
  // Numeric references and the common named ones; anything else stays as written.
  if (e.size() >= 4 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    char32_t v = 0;
    bool ok = true;
    for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
      char c = e[i];
      int d = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      // Checking v before it is multiplied keeps it within 32 bits: the largest value let through,
      // 0x10FFFF, times 16 plus 15 still fits. A reference stopped here is written as it stands.
      if (d < 0 || v > 0x10FFFF) {
        ok = false;
        break;
      }
      // For "&#x41;" v becomes 4, then 4 * 16 + 1 = 65, which is 'A'; the loop ends before the
      // ';'.
      v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    if (ok) {
      // The loop does not check the value after the last digit, so "&#x110000;" is caught here,
      // along with zero and the surrogates.
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = utf8::kReplacement;
      utf8::append(out, v);
      return;
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},        {"&lt;", "<"},         {"&gt;", ">"},         {"&quot;", "\""},
      {"&apos;", "'"},       {"&nbsp;", "\u00A0"},  {"&copy;", "\u00A9"},  {"&reg;", "\u00AE"},
      {"&mdash;", "\u2014"}, {"&ndash;", "\u2013"}, {"&hellip;", "\u2026"}};
  for (const auto& [name, value] : kNamed) {
    if (e == name) {
      out += value;
      return;
    }
  }
  out += e;
}

int enter_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
  auto* w = static_cast<Walker*>(userdata);
  if (w->capture != Capture::None) {
    ++w->depth;
    if (type == MD_BLOCK_CODE) ++w->nested_code;
    return 0;
  }
  switch (type) {
    case MD_BLOCK_H:
      w->begin(Capture::Heading);
      w->level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
      break;
    case MD_BLOCK_P: w->begin(Capture::Paragraph); break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: w->begin(Capture::List); break;
    case MD_BLOCK_QUOTE: w->begin(Capture::Quote); break;
    case MD_BLOCK_CODE: w->begin(Capture::Code); break;
    // The document itself, rules and tables start no capture, so a table's text is dropped unless
    // a list or quote holds it.
    default: break;
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* userdata) {
  auto* w = static_cast<Walker*>(userdata);
  if (w->capture == Capture::None) return 0;
  // For a quote with one paragraph, depth goes 0, 1, 0: the paragraph's end lowers it, and the
  // quote's own end finds 0 and calls finish.
  if (w->depth > 0) {
    --w->depth;
    if (type == MD_BLOCK_CODE) --w->nested_code;
    return 0;
  }
  w->finish();
  return 0;
}

// Emphasis, links and other spans add nothing of their own; their text arrives through the text
// callback. A nonzero result would make md_parse stop.
int span(MD_SPANTYPE, void*, void*) { return 0; }

int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* userdata) {
  auto* w = static_cast<Walker*>(userdata);
  if (w->capture == Capture::None) return 0;
  std::string& t = w->inline_text;
  if (w->capture == Capture::Code) {
    if (type == MD_TEXT_NULLCHAR) utf8::append(t, utf8::kReplacement);
    else t.append(data, size);
    return 0;
  }
  if (w->nested_code > 0) return 0;  // a code block inside a list or quote has no inline text
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE: t.append(data, size); break;
    case MD_TEXT_NULLCHAR: utf8::append(t, utf8::kReplacement); break;
    case MD_TEXT_BR: t += ' '; break;
    case MD_TEXT_SOFTBR: t += '\n'; break;
    case MD_TEXT_ENTITY: append_entity(t, std::string_view(data, size)); break;
    default: break;  // raw HTML and math write nothing
  }
  return 0;
}

}  // namespace

bool parseMarkdown(std::string_view content, Extracted& out) {
  // MD_SIZE is 32 bits wide, so the cast below would cut a longer input short.
  if (content.size() > UINT32_MAX) return false;
  Walker w;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_LATEXMATHSPANS;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = span;
  parser.leave_span = span;
  parser.text = text;
  // out is written only after a complete parse, so on failure it keeps what it had.
  if (md_parse(content.data(), static_cast<MD_SIZE>(content.size()), &parser, &w) != 0) return false;
  out.body.assign(utf8::trim(w.out));
  out.title = std::move(w.title);
  return true;
}

}  // namespace velmora::kb::document
