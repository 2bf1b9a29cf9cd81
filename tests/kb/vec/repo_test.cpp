/*
 * Runs Repo against a real database file in a temporary home and checks what it stores, refuses
 * and finds in vec_chunks. The fixture opens the file, and tests build their own Repo over the
 * shared pool, so one Repo can be held against the table itself, a second Repo or a reopened
 * database. Tests that need a small dimension recreate the table first, because vectors must match
 * the table's dimension. Many error texts are compared word for word, so rewording a message
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "internal/db/db.hpp"
#include "internal/vec/repo.hpp"
#include "support/temp_home.hpp"

namespace velmora::kb::vec {
namespace {

class VecRepo : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Releases the fixture's old pool before opening the same file again, which is how a test
  // imitates a restart. A failed ASSERT_TRUE leaves only this function, with pool_ still null;
  // when that happens in SetUp, gtest skips the test body.
  void open() {
    pool_.reset();
    auto p = db::Open(home_.path() + "/kb.db");
    ASSERT_TRUE(p) << p.error().text();
    pool_ = *p;
  }

  // Counts in SQL on a pool connection, past any Repo, so the number is what the table holds and
  // not what a Repo reports.
  std::int64_t rows() {
    auto c = pool_->acquire();
    auto st = (*c)->prepare("SELECT COUNT(*) FROM vec_chunks");
    EXPECT_TRUE(st && st->step());
    return st->integer(0);
  }

  // All zeros except one component. hot must be below dim, as the index is not checked. Two such
  // vectors of value 1 with different hot lie sqrt(2) apart.
  static std::vector<float> unit(std::int64_t dim, size_t hot, float value = 1) {
    std::vector<float> v(static_cast<size_t>(dim), 0.0f);
    v[hot] = value;
    return v;
  }

  test::TempHome home_;
  std::shared_ptr<db::Pool> pool_;
  CancellationToken ctx_;
};

TEST_F(VecRepo, DimensionComesFromTheTableAndSurvivesRestart) {
  Repo fresh(pool_, 1536);
  EXPECT_EQ(fresh.Dim(), 1536);
  EXPECT_EQ(Repo(pool_, 64).Dim(), 1536);  // the table wins over the default

  ASSERT_TRUE(fresh.RecreateTable(ctx_, 768));
  EXPECT_EQ(fresh.Dim(), 768);
  open();  // a restart: migrations run again and keep the table
  EXPECT_EQ(Repo(pool_, 1536).Dim(), 768);

  // A negative dimension is no error: the table comes back at 1536, not at the current 768. The
  // check after it asks the table through the reopened pool, which shows that the change reached
  // the file and not just this Repo.
  ASSERT_TRUE(fresh.RecreateTable(ctx_, -1));
  EXPECT_EQ(fresh.Dim(), 1536);
  auto c = pool_->acquire();
  EXPECT_EQ(tableDim(**c).value(), 1536);
}

TEST_F(VecRepo, TableDimReadsTheCreationStatement) {
  auto c = pool_->acquire();
  ASSERT_TRUE((*c)->exec("DROP TABLE vec_chunks"));
  auto missing = tableDim(**c);
  ASSERT_FALSE(missing);
  // With no table to read and a default of 0, the Repo still settles on 1536, so 0 is never taken
  // as a dimension here.
  Repo r(pool_, 0);
  EXPECT_EQ(r.Dim(), 1536);  // unreadable: the default stays

  // The first row shows that letter case and repeated blanks do not matter. The last hides its
  // number in a CHECK string of an ordinary table, so the statement runs and the digits reach the
  // parser, where twenty nines exceed the 64-bit maximum of 9223372036854775807.
  struct Case {
    std::string create;
    std::string want;  // a number, or the error text
  } cases[] = {
      {"CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT PRIMARY KEY, EMBEDDING  FLOAT[12])", "12"},
      {"CREATE TABLE vec_chunks (chunk_id TEXT, vector BLOB)", "vec_chunks dim not found"},
      {"CREATE TABLE vec_chunks (embedding TEXT CHECK (embedding <> 'embedding float[99999999999999999999]'))",
       "parse vec dim: value out of range: 99999999999999999999"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE((*c)->exec("DROP TABLE IF EXISTS vec_chunks"));
    ASSERT_TRUE((*c)->exec(cs.create)) << cs.create;
    auto d = tableDim(**c);
    EXPECT_EQ(d ? std::to_string(*d) : d.error().text(), cs.want);
  }
}

TEST_F(VecRepo, EnsureDim) {
  Repo r(pool_, 1536);
  // 0 asks for nothing in particular and passes, although the table has 1536.
  EXPECT_TRUE(r.EnsureDim(ctx_, 0));
  EXPECT_TRUE(r.EnsureDim(ctx_, 1536));
  auto e = r.EnsureDim(ctx_, 1024);
  ASSERT_FALSE(e);
  // The text names the index's dimension first, 1536, then the one asked for, 1024.
  EXPECT_EQ(e.error().text(), "当前知识库向量维度不一致，请重建索引（当前索引 1536 维，当前模型 1024 维）");

  // Another Repo recreates the table: EnsureDim re-reads it.
  ASSERT_TRUE(Repo(pool_, 1536).RecreateTable(ctx_, 1024));
  EXPECT_TRUE(r.EnsureDim(ctx_, 1024));
  // The dimension read again must also show in r itself, not merely let the check pass.
  EXPECT_EQ(r.Dim(), 1024);
}

TEST_F(VecRepo, UpsertBatchIsAllOrNothing) {
  Repo r(pool_, 1536);
  auto mismatch = r.UpsertBatch(ctx_, {"chk_a"}, {unit(1536, 0), unit(1536, 1)});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "ids and vecs length mismatch");

  // The faulty vector comes last, after two good ones, so zero rows afterwards prove that nothing
  // of the batch was kept. The index in the message counts from 0.
  std::vector<float> short_one(1535, 0.5f);
  auto bad = r.UpsertBatch(ctx_, {"chk_a", "chk_b", "chk_c"}, {unit(1536, 0), unit(1536, 1), short_one});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "vec[2] dim 1535 != repo dim 1536");
  EXPECT_EQ(rows(), 0);

  // A wrong first vector is answered in EnsureDim's words, asking for a rebuild, while a wrong one
  // later in the batch is named by its index, as vec[2] above.
  auto first_wrong = r.UpsertBatch(ctx_, {"chk_a"}, {unit(1024, 0)});
  ASSERT_FALSE(first_wrong);
  EXPECT_EQ(first_wrong.error().text(), "当前知识库向量维度不一致，请重建索引（当前索引 1536 维，当前模型 1024 维）");

  EXPECT_TRUE(r.UpsertBatch(ctx_, {}, {}));
  ASSERT_TRUE(r.UpsertBatch(ctx_, {"chk_a", "chk_b"}, {unit(1536, 0), unit(1536, 1)}));
  EXPECT_EQ(rows(), 2);
}

TEST_F(VecRepo, NonFiniteComponentsAreRefused) {
  Repo r(pool_, 1536);
  ASSERT_TRUE(r.RecreateTable(ctx_, 4));
  ASSERT_TRUE(r.UpsertBatch(ctx_, {"chk_keep"}, {{1, 0, 0, 0}}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  // chk_ok is valid but shares the batch with a NaN, so it must not be stored either; the row
  // count at the end stays at chk_keep alone.
  auto batch = r.UpsertBatch(ctx_, {"chk_ok", "chk_nan"}, {{0, 1, 0, 0}, {0, nan, 0, 0}});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(), "serialize vec[1]: component 1 is not a finite number");
  // A single write has no batch index in its message. Negative infinity is refused just like NaN.
  auto single = r.Upsert(ctx_, "chk_inf", std::vector<float>{0, 0, 0, -inf});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().text(), "serialize vec: component 3 is not a finite number");
  auto query = r.Search(ctx_, std::vector<float>{nan, 0, 0, 0}, 3);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().text(), "serialize query: component 0 is not a finite number");
  EXPECT_EQ(rows(), 1);

  // A zero vector is a point like any other.
  ASSERT_TRUE(r.Upsert(ctx_, "chk_zero", std::vector<float>{0, 0, 0, 0}));
  // The query is the origin: chk_zero lies at 0 and chk_keep, {1, 0, 0, 0}, at 1.
  auto hits = r.Search(ctx_, std::vector<float>{0, 0, 0, 0}, 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].chunk_id, "chk_zero");
  EXPECT_DOUBLE_EQ((*hits)[0].distance, 0);
  EXPECT_DOUBLE_EQ((*hits)[1].distance, 1);
}

TEST_F(VecRepo, UpsertReplacesAndDeleteRemoves) {
  Repo r(pool_, 1536);
  ASSERT_TRUE(r.RecreateTable(ctx_, 3));
  ASSERT_TRUE(r.Upsert(ctx_, "chk_x", std::vector<float>{1, 0, 0}));
  ASSERT_TRUE(r.Upsert(ctx_, "chk_x", std::vector<float>{0, 0, 1}));
  // One id twice in a batch leaves one row, and the later vector wins. The distance below tells
  // them apart: {0, 1, 0} is sqrt(2) from the query, {5, 5, 5} would be sqrt(66).
  ASSERT_TRUE(r.UpsertBatch(ctx_, {"chk_y", "chk_y"}, {{5, 5, 5}, {0, 1, 0}}));
  EXPECT_EQ(rows(), 2);
  auto hits = r.Search(ctx_, std::vector<float>{0, 0, 1}, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].chunk_id, "chk_x");
  EXPECT_DOUBLE_EQ((*hits)[0].distance, 0);
  EXPECT_EQ((*hits)[1].chunk_id, "chk_y");
  EXPECT_NEAR((*hits)[1].distance, std::sqrt(2.0), 1e-6);

  auto wrong = r.Upsert(ctx_, "chk_z", std::vector<float>{1, 2});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "当前知识库向量维度不一致，请重建索引（当前索引 3 维，当前模型 2 维）");

  EXPECT_TRUE(r.DeleteByChunkIDs(ctx_, {}));
  // An id that was never stored does not fail the deletion, and chk_x still goes.
  ASSERT_TRUE(r.DeleteByChunkIDs(ctx_, {"chk_x", "chk_never_stored"}));
  EXPECT_EQ(rows(), 1);
}

TEST_F(VecRepo, SearchOrdersByEuclideanDistance) {
  const std::int64_t dim = 16;
  Repo r(pool_, 1536);
  ASSERT_TRUE(r.RecreateTable(ctx_, dim));
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  std::vector<std::string> ids;
  std::vector<std::vector<float>> vecs;
  for (int i = 0; i < 300; ++i) {
    ids.push_back("chk_" + std::to_string(i));
    std::vector<float> v(dim);
    for (auto& x : v) x = nd(rng);
    vecs.push_back(v);
  }
  ASSERT_TRUE(r.UpsertBatch(ctx_, ids, vecs));

  std::vector<float> q(dim);
  for (auto& x : q) x = nd(rng);
  std::vector<std::pair<double, std::string>> want;
  for (size_t i = 0; i < vecs.size(); ++i) {
    double s = 0;
    // The expected order comes from a plain scan that sums in double. Its last digits can differ
    // from the search's, hence the tolerance of 1e-4 on distances, while the ids must match
    // exactly.
    for (std::int64_t j = 0; j < dim; ++j) s += (vecs[i][j] - q[j]) * double(vecs[i][j] - q[j]);
    want.emplace_back(std::sqrt(s), ids[i]);
  }
  std::sort(want.begin(), want.end());
  auto hits = r.Search(ctx_, q, 7);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*hits)[i].chunk_id, want[i].second);
    EXPECT_NEAR((*hits)[i].distance, want[i].first, 1e-4);
  }
  // k = 0 means the default of 5 hits, not an empty answer.
  auto dflt = r.Search(ctx_, q, 0);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->size(), 5u);

  auto wrong = r.Search(ctx_, std::vector<float>(dim + 1, 0), 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "query dim 17 != repo dim 16");

  // Recreating at the same dimension still empties the table, and searching an empty table
  // succeeds with no hits.
  ASSERT_TRUE(r.RecreateTable(ctx_, dim));
  auto empty = r.Search(ctx_, q, 3);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(VecRepo, FailedRecreateKeepsTheOldTable) {
  Repo r(pool_, 1536);
  ASSERT_TRUE(r.RecreateTable(ctx_, 2));
  ASSERT_TRUE(r.Upsert(ctx_, "chk_a", std::vector<float>{1, 2}));
  // vec0 refuses a dimension this large; the drop is rolled back with it.
  // (The extension leaks a buffer on that path; not ours to report.)
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();
#endif
  auto e = r.RecreateTable(ctx_, 100000000);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  ASSERT_FALSE(e);
  // Only the prefix is compared, because what follows it is the extension's own wording.
  EXPECT_EQ(e.error().text().rfind("create vec_chunks: ", 0), 0u) << e.error().text();
  // The Repo must still say 2: taking on the new dimension before the table exists would make it
  // refuse vectors that fit the old one.
  EXPECT_EQ(r.Dim(), 2);
  EXPECT_EQ(rows(), 1);
}

TEST_F(VecRepo, CancelledContextStopsTheCall) {
  Repo r(pool_, 1536);
  ASSERT_TRUE(r.RecreateTable(ctx_, 2));
  CancellationToken cancelled;
  // Cancelled before the calls begin, so this covers refusal of a call, not interruption halfway.
  // The setup used the live ctx_, and the dimension of 2 and the empty table show that none of the
  // three calls left a trace.
  cancelled.cancel();
  EXPECT_FALSE(r.Upsert(cancelled, "chk_a", std::vector<float>{1, 2}));
  EXPECT_FALSE(r.Search(cancelled, std::vector<float>{1, 2}, 1));
  EXPECT_FALSE(r.RecreateTable(cancelled, 8));
  EXPECT_EQ(r.Dim(), 2);
  EXPECT_EQ(rows(), 0);
}

TEST_F(VecRepo, ConcurrentWritersAndReaders) {
  Repo r(pool_, 1536);
  ASSERT_TRUE(r.RecreateTable(ctx_, 8));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the threads, which are joined below. Each id holds both t and i,
    // so no write replaces another and 4 * 25 gives 100 rows.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::vector<float> v(8, static_cast<float>(t));
        if (!r.UpsertBatch(ctx_, {"chk_" + std::to_string(t) + "_" + std::to_string(i)}, {v})) ++failures;
        if (!r.Search(ctx_, v, 3)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows(), 100);
}

}  // namespace
}  // namespace velmora::kb::vec
