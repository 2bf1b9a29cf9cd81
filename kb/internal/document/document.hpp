#pragma once
// Raw article text (Markdown, HTML or plain text) into a Document, and a body
// into overlapping chunks for embedding. Pure functions; any thread.
// Every length counts code points; a byte that is not valid UTF-8 counts as one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::document {

// "markdown", "html" or "text"; compared exactly.
using ContentType = std::string;
inline constexpr std::string_view kMarkdown = "markdown";
inline constexpr std::string_view kHTML = "html";
inline constexpr std::string_view kText = "text";

struct Document {
  std::string title;         // never empty after Parse
  std::string body;          // the plain text that is stored and split
  ContentType content_type;  // an empty input type becomes "text"
  std::int64_t word_count = 0;
  std::string content_hash;  // 32 hex digits over the raw content
};

struct Chunk {
  std::int64_t index = 0;  // from 0 across all sections
  std::string content;     // trimmed, never empty
  std::int64_t token_count = 0;
};

// Defaults (800 / 100) are applied by Split.
struct SplitConfig {
  std::int64_t chunk_size = 0;
  std::int64_t chunk_overlap = 0;
};

// `title`, when not empty, replaces the extracted one as given. With a token,
// the parse stops once it is cancelled or its deadline has passed
// ("context canceled", "context deadline exceeded"). `hash`, when not empty,
// is ContentHash(content), already computed by the caller.
Result<Document> Parse(std::string_view content, std::string_view content_type, std::string_view title,
                       const CancellationToken* ctx = nullptr, std::string_view hash = {});

// The content_hash that Parse gives `content`.
std::string ContentHash(std::string_view content);
// Whether Parse gives a document for `content` of this type: it then fails
// only when its token stops it (or memory runs out).
bool Parses(std::string_view content, std::string_view content_type);

std::vector<Chunk> Split(std::string_view text, SplitConfig cfg);
// The same, stopping as Parse does.
Result<std::vector<Chunk>> Split(std::string_view text, SplitConfig cfg, const CancellationToken& ctx);

}  // namespace velmora::kb::document
