#pragma once
// One HTML5 parse whose nodes live in an arena as long as the tree: gumbo's
// own teardown recurses once per level of nesting, which deep documents
// cannot afford, so everything is freed together instead.
#include <gumbo.h>

#include <cstddef>
#include <string_view>

namespace velmora::kb::document {

class HtmlTree {
 public:
  // Never throws; `root()` is null when the parse could not be made.
  explicit HtmlTree(std::string_view html);
  HtmlTree(const HtmlTree&) = delete;
  HtmlTree& operator=(const HtmlTree&) = delete;
  ~HtmlTree();

  const GumboNode* root() const { return output_ ? output_->document : nullptr; }

 private:
  static void* allocate(void* self, size_t size);
  static void deallocate(void* self, void* ptr);

  struct alignas(std::max_align_t) Block {
    Block* prev;
    Block* next;
  };
  Block* head_ = nullptr;
  GumboOutput* output_ = nullptr;
};

// Children of a document or element node; null for other nodes.
const GumboVector* html_children(const GumboNode* n);
// Text, CDATA and white-space nodes.
bool html_is_text(const GumboNode* n);

}  // namespace velmora::kb::document
