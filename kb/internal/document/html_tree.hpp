#pragma once
// One HTML5 parse whose nodes live in an arena as long as the tree: gumbo's
// own teardown recurses once per level of nesting, which deep documents
// cannot afford, so everything is freed together instead.
//
// The document first passes the guard of html_guard.hpp, which keeps the
// parser's work linear in the document's size. The parse also stops when the
// given token is cancelled or its deadline passes (checked as the parser
// allocates), and when the tree would take more memory than a document of
// that size can need (kHtmlMemoryBase + kHtmlMemoryPerByte per byte).
#include <gumbo.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "velmora/common/cancellation.hpp"

namespace velmora::kb::document {

inline constexpr std::size_t kHtmlMemoryBase = std::size_t{64} << 20;
inline constexpr std::size_t kHtmlMemoryPerByte = 96;

class HtmlTree {
 public:
  enum class Failure { None, Unparsed, Cancelled, DeadlineExceeded };

  // Never throws; `root()` is null when the parse could not be made.
  explicit HtmlTree(std::string_view html, const CancellationToken* ctx = nullptr);
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;
  ~HtmlTree();

  const GumboNode* root() const { return output_ ? output_->document : nullptr; }
  // Why there is no root: out of memory or past the memory bound (Unparsed),
  // or stopped by the token.
  Failure failure() const { return failure_; }

 private:
  static void* allocate(void* self, size_t size);
  static void deallocate(void* self, void* ptr);

  // Every allocation starts after a Tag: its requested size, and its size
  // class (kLarge for one of its own). Small ones are cut from pages and
  // reused through a free list per class, since the parser allocates and
  // frees small strings and vectors for every token; large ones are each
  // malloc'ed, after a Link that chains them for the destructor.
  struct alignas(std::max_align_t) Tag {
    std::size_t size;
    std::size_t cls;
  };
  struct alignas(std::max_align_t) Link {
    Link* prev;
    Link* next;
  };
  struct Page {
    Page* prev;
  };
  static constexpr std::size_t kGrain = alignof(std::max_align_t);
  static constexpr std::size_t kSmallMax = 1024;  // bytes, the Tag included
  static constexpr std::size_t kClasses = kSmallMax / kGrain + 1;
  static constexpr std::size_t kLarge = kClasses;
  static constexpr std::size_t kPageMin = std::size_t{16} << 10;
  static constexpr std::size_t kPageMax = std::size_t{1} << 20;

  void* take_small(std::size_t cls);

  Link* large_ = nullptr;
  Page* page_ = nullptr;
  char* free_begin_ = nullptr;  // the unused rest of the newest page
  char* free_end_ = nullptr;
  std::size_t next_page_ = kPageMin;
  void* free_[kClasses] = {};  // reusable blocks by class, each holding the next
  GumboOutput* output_ = nullptr;
  std::string bounded_;  // the guard's rewrite, which the tree points into
  const CancellationToken* ctx_ = nullptr;
  std::size_t live_ = 0;
  std::size_t cap_ = 0;
  unsigned calls_ = 0;
  Failure failure_ = Failure::None;
};

// "context canceled" or "context deadline exceeded" for a stopped token;
// empty while it may go on.
std::string stopReason(const CancellationToken* ctx);

// Children of a document or element node; null for other nodes.
inline const GumboVector* html_children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  return nullptr;
}
// Text, CDATA and white-space nodes.
inline bool html_is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE;
}

}  // namespace velmora::kb::document
