/*
 * Runs the gumbo parser on memory owned by the object, so that the whole tree is freed in two
 * loops. The constructor checks the token, lets the guard rewrite the input, sets the memory cap
 * and parses; meanwhile gumbo calls back into allocate and deallocate, which share the pages, free
 * lists and byte count. A failure inside allocate leaves by exception and ends as failure_ with no
 * root.
 */
#include "internal/document/html_tree.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/document/html_guard.hpp"

namespace velmora::kb::document {

namespace {

// Thrown by allocate and caught in the constructor; a type of its own keeps a stopped token apart
// from std::bad_alloc, which becomes Unparsed.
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
      // The nodes point into the parsed text, so a rewrite must be kept in the member; without
      // one, the caller's buffer has to outlive the tree.
      html = bounded_;
    }
  } catch (const std::bad_alloc&) {
    failure_ = Failure::Unparsed;
    return;
  }
  // For a 1 MiB document this is 64 + 96 = 160 MiB of requested bytes; the Tags and unused page
  // space are not counted.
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
  while (large_) {
    Link* next = large_->next;
    std::free(large_);
    large_ = next;
  }
  while (page_) {
    Page* prev = page_->prev;
    std::free(page_);
    page_ = prev;
  }
}

void* HtmlTree::take_small(std::size_t cls) {
  if (void* b = free_[cls]) {
    std::memcpy(&free_[cls], b, sizeof(void*));
    return b;
  }
  const std::size_t bytes = cls * kGrain;
  if (static_cast<std::size_t>(free_end_ - free_begin_) < bytes) {
    // What is left of the old page goes to the free lists, largest classes first.
    while (static_cast<std::size_t>(free_end_ - free_begin_) >= kGrain) {
      // With a 16-byte grain, 48 bytes left over become one block of class 3, whose first bytes
      // hold the link to the next free one.
      std::size_t c = std::min(static_cast<std::size_t>(free_end_ - free_begin_) / kGrain, kClasses - 1);
      std::memcpy(free_begin_, &free_[c], sizeof(void*));
      free_[c] = free_begin_;
      free_begin_ += c * kGrain;
    }
    auto* p = static_cast<Page*>(std::malloc(next_page_));
    if (!p) throw std::bad_alloc();
    p->prev = page_;
    page_ = p;
    free_begin_ = reinterpret_cast<char*>(p) + kGrain;
    free_end_ = reinterpret_cast<char*>(p) + next_page_;
    next_page_ = std::min(next_page_ * 2, kPageMax);
  }
  void* b = free_begin_;
  free_begin_ += bytes;
  return b;
}

void* HtmlTree::allocate(void* self, size_t size) {
  auto* t = static_cast<HtmlTree*>(self);
  // The parser allocates for every token: a cheap place to see the token.
  if (t->ctx_ && (++t->calls_ & 1023u) == 0 && !stopReason(t->ctx_).empty()) throw Stopped{};
  // Subtracting from the cap, once size is known to fit in it, avoids the overflow that live_ +
  // size could have.
  if (size > t->cap_ || t->live_ > t->cap_ - size) throw std::bad_alloc();
  Tag* tag;
  if (size <= kSmallMax - sizeof(Tag)) {
    // Rounds up to whole grains: with a 16-byte Tag and grain, 20 bytes need (16 + 20 + 15) / 16 =
    // 3 grains.
    std::size_t cls = (sizeof(Tag) + size + kGrain - 1) / kGrain;
    tag = static_cast<Tag*>(t->take_small(cls));
    tag->cls = cls;
  } else {
    auto* l = static_cast<Link*>(std::malloc(sizeof(Link) + sizeof(Tag) + size));
    if (!l) throw std::bad_alloc();
    l->prev = nullptr;
    l->next = t->large_;
    if (t->large_) t->large_->prev = l;
    t->large_ = l;
    tag = reinterpret_cast<Tag*>(l + 1);
    tag->cls = kLarge;
  }
  tag->size = size;
  t->live_ += size;
  return tag + 1;
}

void HtmlTree::deallocate(void* self, void* ptr) {
  if (!ptr) return;
  auto* t = static_cast<HtmlTree*>(self);
  Tag* tag = static_cast<Tag*>(ptr) - 1;
  // Size and class must be read before the free-list link is copied over the Tag below.
  t->live_ -= tag->size;
  if (tag->cls != kLarge) {
    std::size_t cls = tag->cls;
    std::memcpy(static_cast<void*>(tag), &t->free_[cls], sizeof(void*));
    t->free_[cls] = tag;
    return;
  }
  Link* l = reinterpret_cast<Link*>(tag) - 1;
  if (l->prev) l->prev->next = l->next;
  else t->large_ = l->next;
  if (l->next) l->next->prev = l->prev;
  std::free(l);
}

}  // namespace velmora::kb::document
