// HTML to plain text: the text of <body> without scripts and styles, with a
// line break after block elements, and the last <title>.
#include <vector>

#include "internal/document/html_stream.hpp"
#include "internal/document/html_tags.hpp"
#include "internal/document/html_tree.hpp"
#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

Result<Extracted> parseHTML(std::string_view content, const CancellationToken* ctx) {
  // The tree is built only when streamHTML gives no result; whatever it does give is returned as
  // it stands.
  if (auto read = streamHTML(content, ctx)) return std::move(*read);
  return parseHTMLTree(content, ctx);
}

Result<Extracted> parseHTMLTree(std::string_view content, const CancellationToken* ctx) {
  HtmlTree tree(content, ctx);
  if (!tree.root()) {
    if (tree.failure() != HtmlTree::Failure::Unparsed) return fail(stopReason(ctx));
    // Content that cannot be parsed is kept whole as the text, with no title.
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
    // Asks for a stop reason once every 65536 steps, to keep the check cheap.
    if (ctx && (++steps & 0xFFFF) == 0)
      if (std::string why = stopReason(ctx); !why.empty()) return fail(why);
    // This reference dies when push_back grows the stack, so nothing may use f after a child is
    // pushed.
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    const GumboVector* kids = html_children(n);
    // next_child is still 0 only on the first visit. A document node has no v.element, so its tag
    // must not be read.
    if (f.next_child == 0 && n->type != GUMBO_NODE_DOCUMENT) {
      // First visit of an element.
      GumboTag tag = n->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT) {
        // Popping here skips the whole subtree and adds no line break.
        stack.pop_back();
        continue;
      }
      if (tag == GUMBO_TAG_TITLE && kids->length > 0) {
        const auto* first = static_cast<const GumboNode*>(kids->data[0]);
        // A later title overwrites an earlier one, even with an empty string when its first child
        // is not text.
        title = html_is_text(first) ? std::string(utf8::trim(first->v.text.text)) : std::string();
      }
      if (tag == GUMBO_TAG_BODY) f.in_body = true;
    }
    if (f.next_child < kids->length) {
      // Advancing before the push lets the walk resume at the next sibling once the child's frame
      // is popped.
      const auto* child = static_cast<const GumboNode*>(kids->data[f.next_child++]);
      bool in_body = f.in_body;
      if (html_is_text(child)) {
        if (in_body) {
          std::string_view t = utf8::trim(child->v.text.text);
          if (!t.empty()) {
            buf += t;
            // The space keeps neighbouring texts apart: "a" followed by an element holding "b"
            // gives "a b ".
            buf += ' ';
          }
        }
      } else if (html_children(child)) {
        stack.push_back({child, 0, in_body});
      }
      continue;
    }
    // Reached once all children are done, so the break follows the element's text: "one" in a
    // line-breaking element yields "one \n".
    if (n->type != GUMBO_NODE_DOCUMENT && f.in_body && html::breaks_line(n->v.element.tag)) buf += '\n';
    stack.pop_back();
  }
  return Extracted{normalizeWhitespace(buf), std::move(title)};
}

}  // namespace velmora::kb::document
