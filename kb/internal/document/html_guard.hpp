#pragma once
// Bounds what an HTML document can make the HTML5 parser do. gumbo's tree
// builder looks through the whole stack of open elements for many tokens
// (the scope tests, the search of the formatting list), so a document nested
// n deep costs time in n squared; it compares every attribute of a tag with
// the ones before it; and it clones formatting elements that were closed
// implicitly at every later run of text. The guard reads the document once
// with the tokenizer's rules and a model of the parser's stack and rewrites
// it the way browsers bound their trees:
// - with kMaxHTMLDepth elements open a further start tag is dropped (its end tag
//   too); the text inside is kept, and a dropped block element leaves a line
//   break (<br>) so the lines of what lies deeper stay apart;
// - a tag keeps its first kMaxHTMLAttributes attributes (the <html> and
//   <body> tags, whose attributes are merged, that many together);
// - a formatting element that the parser would close implicitly is closed by
//   an end tag of its own first, so it is never cloned again; the text is
//   the same, since formatting elements add none.
// A document the guard does not need to touch is left as it is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::kb::document {

inline constexpr std::size_t kMaxHTMLDepth = 512;
inline constexpr std::size_t kMaxHTMLAttributes = 64;

// The rewritten document, or nullopt when it is to be parsed as it is.
std::optional<std::string> boundHTML(std::string_view html);

}  // namespace velmora::kb::document
