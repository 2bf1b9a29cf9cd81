#pragma once
// Articles of a knowledge base and the import pipeline every way of adding
// one goes through: parse, duplicate test, article row, chunks, embedding
// requests of bounded size, vectors, status.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/pool.hpp"
#include "internal/db/timestamp.hpp"
#include "internal/document/document.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/vec/repo.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::knowledge {

inline constexpr Sentinel ErrArticleNotFound{"article not found"};
inline constexpr Sentinel ErrDuplicateContent{"duplicate content"};

inline constexpr const char* kStatusProcessing = "processing";
inline constexpr const char* kStatusDone = "done";
inline constexpr const char* kStatusFailed = "failed";

// One embedding request of an import carries at most this many chunks, and
// no more text bytes than this unless it is a single chunk.
inline constexpr size_t kEmbedBatchChunks = 64;
inline constexpr size_t kEmbedBatchBytes = 1u << 20;

class PendingVectors;

struct Article {
  std::string id;
  std::string knowledge_base_id;
  std::string title;
  std::string content;
  std::string content_type;
  std::int64_t word_count = 0;
  std::string content_hash;
  std::string status;
  std::string feed_id;
  std::string source_url;
  std::string source_guid;
  std::optional<Timestamp> published_at;
  std::vector<std::string> tags;
  Timestamp created_at;
  Timestamp updated_at;
};
void to_json(nlohmann::ordered_json& j, const Article& a);

struct ChunkRow {
  std::string id;
  std::string article_id;
  std::string content;
  std::int64_t chunk_index = 0;
  std::int64_t token_count = 0;
  Timestamp created_at;
};
void to_json(nlohmann::ordered_json& j, const ChunkRow& c);

struct ImportInput {
  std::string KnowledgeBaseID;
  std::string Title;
  std::string Content;  // raw
  std::string ContentType;
  std::int64_t ChunkSize = 0;
  std::int64_t ChunkOverlap = 0;
  std::string FeedID;
  std::string SourceURL;
  std::string SourceGUID;
  std::optional<Timestamp> PublishedAt;
  std::vector<std::string> Tags;
  // Bounds the parse and split of remote content (pages, feed entries):
  // they stop once it is cancelled or past its deadline. The import's own
  // token bounds them otherwise; it alone bounds storage and embedding.
  std::optional<CancellationToken> ContentCtx;
};

// What Import gives back: the article, an error, or both (the existing
// article with ErrDuplicateContent; the new, "failed" article with an
// embedding error).
struct ImportResult {
  std::optional<Article> article;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

class ArticleRepo {
 public:
  // `embedder` and `vecs` may be null: articles then go straight to "done".
  ArticleRepo(std::shared_ptr<db::Pool> pool, embedding::Embedder* embedder, std::shared_ptr<vec::Repo> vecs)
      : pool_(std::move(pool)), embedder_(embedder), vecs_(std::move(vecs)) {}

  // The raw content is released once parsed: hand `in` over with std::move.
  ImportResult Import(const CancellationToken& ctx, ImportInput in);
  Result<Article> Get(const CancellationToken& ctx, const std::string& id);
  // Newest first; a limit of 0 or less means 10. The count is of the whole base.
  Result<std::pair<std::vector<Article>, std::int64_t>> List(const CancellationToken& ctx,
                                                             const std::string& knowledge_base_id, std::int64_t limit,
                                                             std::int64_t offset);
  Result<std::string> Status(const CancellationToken& ctx, const std::string& id);
  Result<std::vector<ChunkRow>> Chunks(const CancellationToken& ctx, const std::string& id);
  // Rows and vectors in one transaction.
  velmora::kb::Status Delete(const CancellationToken& ctx, const std::string& id);
  Result<std::vector<embedding::Vector>> EmbedTexts(const CancellationToken& ctx,
                                                    const std::vector<std::string>& texts);
  // Vectors of an article's chunks, written only while exactly these chunks
  // are stored (an article deleted meanwhile gets none); with `set_done` the
  // status becomes "done" in the same transaction. The vectors move into the
  // vector store's copy.
  velmora::kb::Status StoreVectors(const CancellationToken& ctx, const std::string& article_id,
                                   const std::vector<std::string>& ids, std::vector<embedding::Vector> vecs,
                                   bool set_done);
  // Whether the feed already imported the item (by item id or link); rows
  // whose import failed do not count.
  Result<bool> ExistsBySource(const CancellationToken& ctx, const std::string& feed_id, const std::string& guid,
                              const std::string& link);

 private:
  // An article of the base with this content (a failed one only when no other
  // has it), read on a connection of its own outside a transaction.
  Result<std::optional<Article>> findByHash(const CancellationToken& ctx, const std::string& knowledge_base_id,
                                            const std::string& hash);
  Result<std::vector<std::string>> insertArticle(const CancellationToken& ctx, const Article& a,
                                                 const std::vector<document::Chunk>& chunks,
                                                 std::optional<Article>& existing);
  // Embeds the chunks batch by batch; their vectors wait in `out`.
  velmora::kb::Status embedChunks(const CancellationToken& ctx, std::vector<document::Chunk>& chunks,
                                  PendingVectors& out, std::int64_t& dim);
  velmora::kb::Status storeVectors(const CancellationToken& ctx, const std::string& article_id,
                                   const std::vector<std::string>& ids, PendingVectors& vecs, bool set_done,
                                   std::int64_t dim);
  velmora::kb::Status setStatus(const CancellationToken& ctx, const std::string& id, const char* status);

  std::shared_ptr<db::Pool> pool_;
  embedding::Embedder* embedder_;
  std::shared_ptr<vec::Repo> vecs_;
};

}  // namespace velmora::kb::knowledge
