/*
 * Answers a semantic search by asking the vector index for the nearest chunks and then reading
 * their text and article data from the database. SearchInBase gets the hits, hydrate joins them by
 * chunk id with the rows from HydrateChunks, and the base filter is applied in that query, after
 * the index has made its choice. HydrateInKB uses the same query for callers that need just the
 * text.
 */
#include "internal/knowledge/search.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal/db/pool.hpp"
#include "internal/knowledge/tags.hpp"

namespace velmora::kb::knowledge {

void to_json(nlohmann::ordered_json& j, const SearchResult& r) {
  const HydratedChunk& c = r.chunk;
  j = nlohmann::ordered_json{{"chunk_id", c.chunk_id},
                             {"article_id", c.article_id},
                             {"title", c.title},
                             {"content", c.content},
                             {"chunk_index", c.chunk_index},
                             {"distance", r.distance},
                             {"created_at", format_rfc3339(c.created_at)},
                             {"source_url", c.source_url}};
  // Left out of the JSON when unknown, not written as null.
  if (c.published_at) j["published_at"] = format_rfc3339(*c.published_at);
  j["tags"] = c.tags;
}

Result<std::vector<HydratedChunk>> HydrateChunks(db::Pool& pool, const CancellationToken& ctx,
                                                 const std::string& knowledge_base_id,
                                                 const std::vector<std::string>& chunk_ids, HydrateWords words) {
  std::vector<HydratedChunk> out;
  if (chunk_ids.empty()) return out;
  std::string marks;
  marks.reserve(chunk_ids.size() * 2);
  // Three ids give "?,?,?", bound as parameters 1 to 3, with the base as 4. Only marks are joined
  // into the SQL, so an id cannot alter the statement.
  for (size_t i = 0; i < chunk_ids.size(); ++i) marks += i ? ",?" : "?";
  const std::string sql =
      "\n\t\tSELECT ch.id, ch.article_id, a.title, ch.content, ch.chunk_index, ch.created_at,\n\t\t       "
      "COALESCE(a.source_url, ''), a.published_at, COALESCE(a.tags, '[]')\n\t\tFROM article_chunks ch\n\t\tJOIN "
      "articles a ON a.id = ch.article_id\n\t\tWHERE ch.id IN (" +
      marks + ") AND a.knowledge_base_id = ?";
  auto s = pool.acquire(ctx);
  if (!s) return fail(s.error().wrap(words.query));
  auto st = (*s)->prepare(sql);
  if (!st) return fail(st.error().wrap(words.query));
  int i = 1;
  for (const auto& id : chunk_ids) st->bind(i++, id);
  st->bind(i, knowledge_base_id);
  for (;;) {
    auto row = st->step();
    // A failure before the first row is put down to the query, a later one to reading rows.
    if (!row) return fail(row.error().wrap(out.empty() ? words.query : words.row));
    if (!*row) break;
    HydratedChunk c;
    c.chunk_id = st->text(0);
    c.article_id = st->text(1);
    c.title = st->text(2);
    c.content = st->text(3);
    c.chunk_index = st->integer(4);
    c.created_at = parse_time(st->text(5));
    c.source_url = st->text(6);
    // Unlike source_url and tags, this column is not coalesced, so NULL stays apart from a date.
    if (auto p = st->opt_text(7)) c.published_at = parse_time(*p);
    c.tags = parseArticleTags(st->text(8));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::map<std::string, std::string>> HydrateInKB(db::Pool& pool, const CancellationToken& ctx,
                                                       const std::string& knowledge_base_id,
                                                       const std::vector<std::string>& chunk_ids) {
  auto rows = HydrateChunks(pool, ctx, knowledge_base_id, chunk_ids, {"hydrate", "scan"});
  if (!rows) return fail(rows.error());
  std::map<std::string, std::string> out;
  for (auto& r : *rows) out.emplace(std::move(r.chunk_id), std::move(r.content));
  return out;
}

Result<std::vector<SearchResult>> hydrate(db::Pool& pool, const CancellationToken& ctx,
                                          const std::vector<vec::Hit>& hits, const std::string& knowledge_base_id,
                                          double threshold) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, double> distance;
  ids.reserve(hits.size());
  for (const auto& h : hits) {
    ids.push_back(h.chunk_id);
    // emplace keeps the first distance if an id comes twice; the IN list does not repeat its row
    // either.
    distance.emplace(h.chunk_id, h.distance);
  }
  auto rows = HydrateChunks(pool, ctx, knowledge_base_id, ids);
  if (!rows) return fail(rows.error());
  std::vector<SearchResult> out;
  out.reserve(rows->size());
  for (auto& c : *rows) {
    // Rows need not come in hit order, so the distance is looked up by id; this happens before c
    // is moved from.
    double d = distance[c.chunk_id];
    // With a threshold of 0.5, a chunk at 0.5 stays and one at 0.51 goes; 0 or less turns the
    // filter off.
    if (threshold > 0 && d > threshold) continue;
    out.push_back(SearchResult{std::move(c), d});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.distance < b.distance; });
  return out;
}

Result<std::vector<SearchResult>> SearchInBase(db::Pool& pool, vec::Repo& vecs, const CancellationToken& ctx,
                                               const std::string& knowledge_base_id, std::span<const float> query,
                                               std::int64_t top_k, double threshold) {
  if (top_k <= 0) top_k = 5;
  auto hits = vecs.Search(ctx, query, top_k);
  if (!hits) return fail(hits.error());
  if (hits->empty()) return std::vector<SearchResult>{};
  // If 3 of 5 hits lie in other bases, at most 2 results remain; no further hits are fetched to
  // fill up.
  return hydrate(pool, ctx, *hits, knowledge_base_id, threshold);
}

}  // namespace velmora::kb::knowledge
