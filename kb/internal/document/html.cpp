// HTML to plain text: the text of <body> without scripts and styles, with a
// line break after block elements, and the last <title>.
#include <vector>

#include "internal/document/html_tree.hpp"
#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

namespace {

bool breaks_line(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE: return true;
    default: return false;
  }
}

// Whether the parser would take `content` as one run of text in <body>,
// each character as written: no markup and no character reference, and
// none of the characters it replaces, drops or reports (NUL, CR, other
// controls, noncharacters, bytes that are not UTF-8, a byte-order mark).
// Such a text is what a feed often carries as its "HTML".
bool plain_text(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const size_t n = content.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b == '<' || b == '&' || b == 0x7F || (b < 0x20 && b != '\t' && b != '\n' && b != '\f')) return false;
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t c = utf8::decode(p + i, n - i, len);
    if (c == utf8::kReplacement && len == 1) return false;  // not UTF-8
    if (c <= 0x9F || c == 0xFEFF || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    i += len;
  }
  return true;
}

}  // namespace

Result<Extracted> parseHTML(std::string_view content, const CancellationToken* ctx) {
  if (!plain_text(content)) return parseHTMLTree(content, ctx);
  // The tree would hold the text, from its first character that is not HTML
  // white space, as the one text node of <body>; the walk below gives it
  // trimmed and followed by a space.
  if (std::string why = stopReason(ctx); !why.empty()) return fail(why);
  std::string buf(utf8::trim(content));
  if (!buf.empty()) buf += ' ';
  return Extracted{normalizeWhitespace(buf), {}};
}

Result<Extracted> parseHTMLTree(std::string_view content, const CancellationToken* ctx) {
  HtmlTree tree(content, ctx);
  if (!tree.root()) {
    if (tree.failure() != HtmlTree::Failure::Unparsed) return fail(stopReason(ctx));
    return Extracted{std::string(content), {}};
  }

  // Depth-first walk without recursion: the tree may be nested arbitrarily deep.
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    bool in_body;
  };
  std::string buf;
  std::string title;
  std::vector<Frame> stack;
  stack.push_back({tree.root(), 0, false});
  std::size_t steps = 0;
  while (!stack.empty()) {
    if (ctx && (++steps & 0xFFFF) == 0)
      if (std::string why = stopReason(ctx); !why.empty()) return fail(why);
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    const GumboVector* kids = html_children(n);
    if (f.next_child == 0 && n->type != GUMBO_NODE_DOCUMENT) {
      // First visit of an element.
      GumboTag tag = n->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT) {
        stack.pop_back();
        continue;
      }
      if (tag == GUMBO_TAG_TITLE && kids->length > 0) {
        const auto* first = static_cast<const GumboNode*>(kids->data[0]);
        title = html_is_text(first) ? std::string(utf8::trim(first->v.text.text)) : std::string();
      }
      if (tag == GUMBO_TAG_BODY) f.in_body = true;
    }
    if (f.next_child < kids->length) {
      const auto* child = static_cast<const GumboNode*>(kids->data[f.next_child++]);
      bool in_body = f.in_body;
      if (html_is_text(child)) {
        if (in_body) {
          std::string_view t = utf8::trim(child->v.text.text);
          if (!t.empty()) {
            buf += t;
            buf += ' ';
          }
        }
      } else if (html_children(child)) {
        stack.push_back({child, 0, in_body});
      }
      continue;
    }
    if (n->type != GUMBO_NODE_DOCUMENT && f.in_body && breaks_line(n->v.element.tag)) buf += '\n';
    stack.pop_back();
  }
  return Extracted{normalizeWhitespace(buf), std::move(title)};
}

}  // namespace velmora::kb::document
