#include <openssl/evp.h>

#include "internal/document/document.hpp"
#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::kb::document {

namespace {

// First 16 bytes of the SHA-256 of the raw content, in hex.
std::string content_hash(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

}  // namespace

Result<Document> Parse(std::string_view content, std::string_view content_type, std::string_view title,
                       const CancellationToken* ctx) {
  if (content.empty()) return fail("empty content");
  Document doc;
  std::string extracted_title;
  if (content_type.empty() || content_type == kText) {
    doc.body.assign(utf8::trim(content));
    doc.content_type = kText;
  } else if (content_type == kMarkdown) {
    Extracted e;
    if (!parseMarkdown(content, e)) return fail("parse markdown: document too large");
    doc.body = std::move(e.body);
    extracted_title = std::move(e.title);
    doc.content_type = kMarkdown;
  } else if (content_type == kHTML) {
    auto e = parseHTML(content, ctx);
    if (!e) return fail(e.error().wrap("parse html"));
    doc.body = std::move(e->body);
    extracted_title = std::move(e->title);
    doc.content_type = kHTML;
  } else {
    return fail("unsupported content_type: " + std::string(content_type));
  }
  doc.content_hash = content_hash(content);
  if (!title.empty()) doc.title.assign(title);
  else if (!extracted_title.empty()) doc.title = std::move(extracted_title);
  else doc.title = firstLine(doc.body);
  doc.word_count = utf8::count(doc.body);
  return doc;
}

}  // namespace velmora::kb::document
