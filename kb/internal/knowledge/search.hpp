#pragma once
// Chunks found by the vector index, read back with their articles' data,
// limited to one knowledge base; and the semantic search of one base.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/pool.hpp"
#include "internal/db/timestamp.hpp"
#include "internal/vec/repo.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::knowledge {

// A stored chunk with the data of its article.
struct HydratedChunk {
  std::string chunk_id;
  std::string article_id;
  std::string title;
  std::string content;
  std::int64_t chunk_index = 0;
  Timestamp created_at;  // the chunk's
  std::string source_url;
  std::optional<Timestamp> published_at;
  std::vector<std::string> tags;
};

// Context words of the query's failure and of a row's.
struct HydrateWords {
  std::string_view query = "hydrate";
  std::string_view row = "scan hit";
};

// One query for all ids, the base bound last: chunks of other bases and ids
// without a stored chunk are absent. Rows come in the database's order. No
// ids: no query.
Result<std::vector<HydratedChunk>> HydrateChunks(db::Pool& pool, const CancellationToken& ctx,
                                                 const std::string& knowledge_base_id,
                                                 const std::vector<std::string>& chunk_ids, HydrateWords words = {});

// Chunk id to chunk text, with the same limits ("hydrate", "scan").
Result<std::map<std::string, std::string>> HydrateInKB(db::Pool& pool, const CancellationToken& ctx,
                                                       const std::string& knowledge_base_id,
                                                       const std::vector<std::string>& chunk_ids);

// One hit of a search: the JSON of `searchResult`.
struct SearchResult {
  HydratedChunk chunk;
  double distance = 0;
};
void to_json(nlohmann::ordered_json& j, const SearchResult& r);

// The hits of the vector index (all bases) that belong to `knowledge_base_id`,
// farther than a positive threshold dropped, nearest first; equal distances
// keep the database's row order.
Result<std::vector<SearchResult>> hydrate(db::Pool& pool, const CancellationToken& ctx,
                                          const std::vector<vec::Hit>& hits, const std::string& knowledge_base_id,
                                          double threshold);

// The whole search after embedding: the top_k (0 or less meaning 5) nearest
// chunks of all bases, then those of `knowledge_base_id`; may be empty.
Result<std::vector<SearchResult>> SearchInBase(db::Pool& pool, vec::Repo& vecs, const CancellationToken& ctx,
                                               const std::string& knowledge_base_id, std::span<const float> query,
                                               std::int64_t top_k, double threshold);

}  // namespace velmora::kb::knowledge
