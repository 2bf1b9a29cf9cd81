/*
 * Runs the search within one knowledge base and the loading of its chunk rows against a real
 * database file, and checks the tag helpers without one. The fixture opens a pool, creates a
 * vector table of dimension 4, then writes rows by SQL and vectors through the repo. SearchInBase
 * takes the nearest chunks of the whole index first and drops foreign and too distant ones
 * afterwards, so it can return fewer than top_k. The queries start at the origin, which makes a
 * chunk's distance the length of its vector.
 */
#include <gtest/gtest.h>

#include "internal/db/db.hpp"
#include "internal/knowledge/search.hpp"
#include "internal/knowledge/tags.hpp"
#include "support/temp_home.hpp"

namespace velmora::kb::knowledge {
namespace {

// Two bases, articles and chunks written straight into the tables, vectors
// of dimension 4 through the vector store.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::Open(home_.path() + "/kb.db");
    ASSERT_TRUE(p) << p.error().text();
    pool_ = *p;
    vecs_ = std::make_shared<vec::Repo>(pool_, 4);
    ASSERT_TRUE(vecs_->RecreateTable(ctx_, 4));
    // The rows carry the edge cases: art_2 is unfinished and has NULL in its optional columns, and
    // art_3 has tags that are valid JSON but not a list.
    exec(
        "INSERT INTO knowledge_bases (id, name) VALUES ('kb_a', 'A'), ('kb_b', 'B');"
        "INSERT INTO articles (id, knowledge_base_id, title, content, status, source_url, published_at, tags) VALUES"
        " ('art_1', 'kb_a', 'One', 'x', 'done', 'https://e.org/1', '2024-05-06 07:08:09+00:00', '[\"t1\",\"t2\"]'),"
        " ('art_2', 'kb_a', 'Two', 'x', 'processing', NULL, NULL, NULL),"
        " ('art_3', 'kb_b', 'Three', 'x', 'done', NULL, NULL, '{\"not\":\"a list\"}');"
        "INSERT INTO article_chunks (id, article_id, content, chunk_index, created_at) VALUES"
        " ('chk_1', 'art_1', 'first', 0, '2024-01-02 03:04:05+00:00'),"
        " ('chk_2', 'art_1', 'second', 1, '2024-01-02 03:04:05+00:00'),"
        " ('chk_3', 'art_2', 'third', 0, '2024-01-02 03:04:05+00:00'),"
        " ('chk_4', 'art_3', 'other base', 0, '2024-01-02 03:04:05+00:00');");
    // Distances from the origin: chk_4 0.1, chk_1 0.5, chk_3 0.5, chk_2 0.75;
    // chk_gone has a vector but no chunk row.
    ASSERT_TRUE(
        vecs_->UpsertBatch(ctx_, {"chk_1", "chk_2", "chk_3", "chk_4", "chk_gone"},
                           {{0.5f, 0, 0, 0}, {0, 0.75f, 0, 0}, {0, 0, 0.5f, 0}, {0.1f, 0, 0, 0}, {0, 0, 0, 0.2f}}));
  }

  // A failed ASSERT leaves this helper alone and SetUp continues, so the first reported failure is
  // the one to read.
  void exec(const std::string& sql) {
    auto c = pool_->acquire();
    ASSERT_TRUE(c);
    auto r = (*c)->exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Keeps the order of the results, so comparing ids also checks the ranking.
  std::vector<std::string> ids(const std::vector<SearchResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.chunk.chunk_id);
    return out;
  }

  // Declared first and therefore destroyed last, after the repo and the pool that use the database
  // inside it.
  test::TempHome home_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<vec::Repo> vecs_;
  CancellationToken ctx_;
  const std::vector<float> origin_{0, 0, 0, 0};
};

// A threshold of zero or below switches the filter off, and top_k 0 falls back to a default. The
// distances 0.5 and 0.75 are exact in binary, so the case equal to the threshold does not depend
// on rounding.
TEST_F(Search, KeepsTheBaseNearestFirstWithTheThreshold) {
  struct Case {
    std::string base;
    std::int64_t top_k;
    double threshold;
    std::vector<std::string> want;
  } cases[] = {
      // Ties keep the database's row order; the status plays no part.
      {"kb_a", 0, 0, {"chk_1", "chk_3", "chk_2"}},
      {"kb_a", 10, 0.5, {"chk_1", "chk_3"}},   // equal to the threshold stays
      {"kb_a", 10, 0.74, {"chk_1", "chk_3"}},  // farther than it goes
      {"kb_a", 10, -1, {"chk_1", "chk_3", "chk_2"}},
      {"kb_a", 1, 0, {}},  // the one nearest chunk belongs to kb_b
      {"kb_b", 5, 0, {"chk_4"}},
      {"kb_missing", 5, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = SearchInBase(*pool_, *vecs_, ctx_, c.base, origin_, c.top_k, c.threshold);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(ids(*r), c.want) << c.base << " k=" << c.top_k << " t=" << c.threshold;
  }
}

TEST_F(Search, ResultsCarryTheArticleDataInTheirJson) {
  auto r = SearchInBase(*pool_, *vecs_, ctx_, "kb_a", origin_, 10, 0);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  // ordered_json keeps the keys in the order they were written, so the text comparison pins the
  // order as well. The stored "2024-01-02 03:04:05+00:00" comes out with a T and a Z.
  nlohmann::ordered_json first = (*r)[0];
  EXPECT_EQ(first.dump(), R"({"chunk_id":"chk_1","article_id":"art_1","title":"One","content":"first","chunk_index":0,)"
                          R"("distance":0.5,"created_at":"2024-01-02T03:04:05Z","source_url":"https://e.org/1",)"
                          R"("published_at":"2024-05-06T07:08:09Z","tags":["t1","t2"]})");
  // Index 1 is chk_3 of art_2, which ties with chk_1 at 0.5 and follows it in row order.
  nlohmann::ordered_json bare = (*r)[1];  // NULL source, time and tags
  EXPECT_EQ(bare["source_url"], "");
  EXPECT_FALSE(bare.contains("published_at"));
  EXPECT_EQ(bare["tags"].dump(), "[]");
}

TEST_F(Search, QueryOfAnotherDimensionFails) {
  auto r = SearchInBase(*pool_, *vecs_, ctx_, "kb_a", std::vector<float>{0, 0, 0}, 5, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "query dim 3 != repo dim 4");
}

TEST_F(Search, HydrationIsLimitedToTheBase) {
  // The ids are a wish list: chk_4 belongs to the other base and chk_gone has no row, and both are
  // left out without an error.
  auto m = HydrateInKB(*pool_, ctx_, "kb_a", {"chk_4", "chk_2", "chk_gone", "chk_1"});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"chk_1", "first"}, {"chk_2", "second"}}));

  auto rows = HydrateChunks(*pool_, ctx_, "kb_b", {"chk_4"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].tags.empty());  // an object, not a list
  EXPECT_EQ((*rows)[0].title, "Three");

  // No ids: no query, even on a closed pool.
  pool_->close();
  auto none = HydrateChunks(*pool_, ctx_, "kb_a", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The first label becomes the prefix of the error when the query cannot run, so callers can name
  // their own step.
  auto closed = HydrateChunks(*pool_, ctx_, "kb_a", {"chk_1"}, {"hydrate materials", "scan material"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text().rfind("hydrate materials: ", 0), 0u) << closed.error().text();
}

TEST_F(Search, CancelledContextStopsTheSearch) {
  CancellationToken cancelled;
  cancelled.cancel();
  auto r = SearchInBase(*pool_, *vecs_, cancelled, "kb_a", origin_, 5, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
}

TEST(Tags, NormaliseWriteAndRead) {
  // Spaces are trimmed before comparing, so "  a" and "a" are one tag, and blank entries vanish.
  // Case counts, so "B" and "b" both stay, in the order first seen.
  auto t = normalizeTags({"  a", "a", "", "B", "b", " \t"});
  EXPECT_EQ(t, (std::vector<std::string>{"a", "B", "b"}));
  EXPECT_EQ(mustJSONTags(t), R"(["a","B","b"])");
  EXPECT_EQ(mustJSONTags({}), "[]");
  // Invalid UTF-8 cannot be written as JSON; the list falls back to empty instead of throwing.
  EXPECT_EQ(mustJSONTags({"\xff"}), "[]");
  // Reading is all or nothing: one number in ["x", 1] discards the valid "x" too.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}}, {"  ", {}}, {"not json", {}}, {R"(["x", 1])", {}}, {R"("x")", {}}, {R"(["x","y"])", {"x", "y"}}};
  for (const auto& c : cases) EXPECT_EQ(parseArticleTags(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace velmora::kb::knowledge
