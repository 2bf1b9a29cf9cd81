#include "internal/document/html_tree.hpp"

#include <cstdlib>
#include <new>

#include "internal/document/html_guard.hpp"

namespace velmora::kb::document {

namespace {

struct Stopped {};

}  // namespace

std::string stopReason(const CancellationToken* ctx) {
  if (!ctx) return {};
  if (ctx->deadline_passed()) return "context deadline exceeded";
  if (ctx->is_cancelled()) return "context canceled";
  return {};
}

HtmlTree::HtmlTree(std::string_view html, const CancellationToken* ctx) : ctx_(ctx) {
  if (!stopReason(ctx_).empty()) {
    failure_ = ctx_->deadline_passed() ? Failure::DeadlineExceeded : Failure::Cancelled;
    return;
  }
  try {
    if (auto bounded = boundHTML(html)) {
      bounded_ = std::move(*bounded);
      html = bounded_;
    }
  } catch (const std::bad_alloc&) {
    failure_ = Failure::Unparsed;
    return;
  }
  cap_ = kHtmlMemoryBase + html.size() * kHtmlMemoryPerByte;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &HtmlTree::allocate;
  options.deallocator = &HtmlTree::deallocate;
  options.userdata = this;
  options.max_errors = 0;  // parse errors are not needed; do not collect them
  try {
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
  } catch (const std::bad_alloc&) {
    output_ = nullptr;
    failure_ = Failure::Unparsed;
  } catch (const Stopped&) {
    output_ = nullptr;
    failure_ = ctx_->deadline_passed() ? Failure::DeadlineExceeded : Failure::Cancelled;
  }
}

HtmlTree::~HtmlTree() {
  while (head_) {
    Block* next = head_->next;
    std::free(head_);
    head_ = next;
  }
}

void* HtmlTree::allocate(void* self, size_t size) {
  auto* t = static_cast<HtmlTree*>(self);
  // The parser allocates for every token: a cheap place to see the token.
  if (t->ctx_ && (++t->calls_ & 1023u) == 0 && !stopReason(t->ctx_).empty()) throw Stopped{};
  if (size > t->cap_ || t->live_ > t->cap_ - size) throw std::bad_alloc();
  auto* b = static_cast<Block*>(std::malloc(sizeof(Block) + size));
  if (!b) throw std::bad_alloc();
  b->prev = nullptr;
  b->next = t->head_;
  b->size = size;
  if (t->head_) t->head_->prev = b;
  t->head_ = b;
  t->live_ += size;
  return b + 1;
}

void HtmlTree::deallocate(void* self, void* ptr) {
  if (!ptr) return;
  auto* t = static_cast<HtmlTree*>(self);
  Block* b = static_cast<Block*>(ptr) - 1;
  if (b->prev) b->prev->next = b->next;
  else t->head_ = b->next;
  if (b->next) b->next->prev = b->prev;
  t->live_ -= b->size;
  std::free(b);
}

const GumboVector* html_children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}

bool html_is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE;
}

}  // namespace velmora::kb::document
