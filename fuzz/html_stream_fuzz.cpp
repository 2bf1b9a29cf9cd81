// The one-pass HTML reader against the HTML5 parser: wherever the reader
// takes a document, its text and title must be the parser's. The first byte
// picks how the rest is read: as the document itself, or as a list of pieces
// of markup, one byte each, so that mutations move whole tags about.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/kb/document/html_pieces.hpp"
#include "internal/document/html_stream.hpp"
#include "internal/document/text.hpp"

using velmora::kb::document::parseHTMLTree;
using velmora::kb::document::streamHTML;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string doc;
  if (data[0] & 1) {
    doc.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    for (size_t i = 1; i < size; ++i)
      doc += velmora::test::kHtmlPieces[data[i] % std::size(velmora::test::kHtmlPieces)];
  }
  auto read = streamHTML(doc);
  if (!read) return 0;
  auto tree = parseHTMLTree(doc);
  if (!*read || !tree) std::abort();
  if ((*read)->body != tree->body || (*read)->title != tree->title) {
    std::fprintf(stderr, "document: [%s]\nread: [%s] [%s]\nparsed: [%s] [%s]\n", doc.c_str(), (*read)->body.c_str(),
                 (*read)->title.c_str(), tree->body.c_str(), tree->title.c_str());
    std::abort();
  }
  return 0;
}
