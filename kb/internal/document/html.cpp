// HTML to plain text: the text of <body> without scripts and styles, with a
// line break after block elements, and the last <title>.
#include <gumbo.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

namespace {

// Every allocation of one parse, freed together: the parser's own teardown
// recurses once per level of nesting, which deep documents cannot afford.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (head_) {
      Block* next = head_->next;
      std::free(head_);
      head_ = next;
    }
  }

  static void* allocate(void* self, size_t size) {
    auto* a = static_cast<Arena*>(self);
    auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
    if (!b) throw std::bad_alloc();
    b->prev = nullptr;
    b->next = a->head_;
    if (a->head_) a->head_->prev = b;
    a->head_ = b;
    return b + 1;
  }

  static void deallocate(void* self, void* ptr) {
    if (!ptr) return;
    auto* a = static_cast<Arena*>(self);
    Block* b = static_cast<Block*>(ptr) - 1;
    if (b->prev) b->prev->next = b->next;
    else a->head_ = b->next;
    if (b->next) b->next->prev = b->prev;
    std::free(b);
  }

 private:
  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block* head_ = nullptr;
};

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE;
}

bool breaks_line(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_LI: case GUMBO_TAG_BR: case GUMBO_TAG_TR:
    case GUMBO_TAG_BLOCKQUOTE:
      return true;
    default:
      return false;
  }
}

const GumboVector* children_of(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

}  // namespace

Extracted parseHTML(std::string_view content) {
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // parse errors are not needed; do not collect them
  GumboOutput* output = nullptr;
  try {
    output = gumbo_parse_with_options(&options, content.data(), content.size());
  } catch (const std::bad_alloc&) {
    output = nullptr;
  }
  if (!output || !output->document) return Extracted{std::string(content), {}};

  // Depth-first walk without recursion: the tree may be nested arbitrarily deep.
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    bool in_body;
  };
  std::string buf;
  std::string title;
  std::vector<Frame> stack;
  stack.push_back({output->document, 0, false});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    const GumboVector* kids = children_of(n);
    if (f.next_child == 0 && n->type != GUMBO_NODE_DOCUMENT) {
      // First visit of an element.
      GumboTag tag = n->v.element.tag;
      if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT) {
        stack.pop_back();
        continue;
      }
      if (tag == GUMBO_TAG_TITLE && kids->length > 0) {
        const auto* first = static_cast<const GumboNode*>(kids->data[0]);
        title = is_text(first) ? std::string(utf8::trim(first->v.text.text)) : std::string();
      }
      if (tag == GUMBO_TAG_BODY) f.in_body = true;
    }
    if (f.next_child < kids->length) {
      const auto* child = static_cast<const GumboNode*>(kids->data[f.next_child++]);
      bool in_body = f.in_body;
      if (is_text(child)) {
        if (in_body) {
          std::string_view t = utf8::trim(child->v.text.text);
          if (!t.empty()) {
            buf += t;
            buf += ' ';
          }
        }
      } else if (children_of(child)) {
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
