/*
 * Turns raw content into a Document: the content type picks how the body and a possible title are
 * extracted, then the hash, title and word count are filled in. The hash covers the raw bytes, the
 * count the extracted body. Parses repeats the checks on emptiness, type and Markdown size without
 * doing the work, so these must change together in both.
 */
#include <openssl/evp.h>

#include <cstdint>

#include "internal/document/document.hpp"
#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::kb::document {

// First 16 bytes of the SHA-256 of the raw content, in hex.
std::string ContentHash(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  // 16 of the 32 digest bytes make 32 hex digits.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// The failures of Parse below that do not depend on its token.
bool Parses(std::string_view content, std::string_view content_type) {
  if (content.empty()) return false;
  if (content_type == kMarkdown) return content.size() <= UINT32_MAX;
  return content_type.empty() || content_type == kText || content_type == kHTML;
}

Result<Document> Parse(std::string_view content, std::string_view content_type, std::string_view title,
                       const CancellationToken* ctx, std::string_view hash) {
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
  // A hash given by the caller is taken as it is, without comparing it with the content, which
  // saves computing it here.
  doc.content_hash = hash.empty() ? ContentHash(content) : std::string(hash);
  // The caller's title comes first, then the extracted one, then the body's first line, so the
  // body must be set before this.
  if (!title.empty()) doc.title.assign(title);
  else if (!extracted_title.empty()) doc.title = std::move(extracted_title);
  else doc.title = firstLine(doc.body);
  doc.word_count = utf8::count(doc.body);
  return doc;
}

}  // namespace velmora::kb::document
