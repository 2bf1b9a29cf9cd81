// The search through the in-memory copy answers exactly what the table's own
// nearest-neighbour query answers, through every way the table can change.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "internal/db/db.hpp"
#include "internal/vec/quantized.hpp"
#include "internal/vec/repo.hpp"
#include "support/temp_home.hpp"

namespace velmora::kb::vec {
namespace {

using Vec = std::vector<float>;

class FastSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = open();
    repo_ = std::make_shared<Repo>(pool_, kDim);
    ASSERT_TRUE(repo_->RecreateTable(ctx_, kDim));
    ASSERT_NE(repo_->mirror(), nullptr);
  }

  std::shared_ptr<db::Pool> open() {
    auto p = db::Open(home_.path() + "/kb.db");
    EXPECT_TRUE(p) << p.error().text();
    return *p;
  }

  Vec random_vec(float scale = 1) {
    std::normal_distribution<float> nd(0, scale);
    Vec v(kDim);
    for (auto& x : v) x = nd(rng_);
    return v;
  }

  void add(size_t n, const std::string& prefix, Repo& repo) {
    std::vector<std::string> ids;
    std::vector<Vec> vs;
    for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i)), vs.push_back(random_vec());
    ASSERT_TRUE(repo.UpsertBatch(ctx_, ids, vs));
  }

  // The table's own answer.
  std::vector<Hit> table(const Vec& q, std::int64_t k) {
    auto c = pool_->acquire();
    auto st = (*c)->prepare(
        "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance");
    EXPECT_TRUE(st);
    st->bind_blob(1, q.data(), q.size() * 4).bind(2, k);
    std::vector<Hit> out;
    while (*st->step()) out.push_back(Hit{st->text(0), st->real(1)});
    return out;
  }

  // Every query of a set, through the copy, against the table.
  void expect_identical(Repo& repo, const std::string& when, bool copy_must_answer = true) {
    if (copy_must_answer) {
      ASSERT_TRUE(repo.mirror()->WaitReady(std::chrono::seconds(20))) << when;
    }
    auto before = repo.mirror()->Answered();
    std::mt19937 qrng(5);
    for (int i = 0; i < 12; ++i) {
      Vec q = random_vec();
      for (std::int64_t k : {1, 5, 10, 37}) {
        auto got = repo.Search(ctx_, q, k);
        ASSERT_TRUE(got) << got.error().text();
        auto want = table(q, k);
        ASSERT_EQ(got->size(), want.size()) << when;
        for (size_t j = 0; j < want.size(); ++j) {
          EXPECT_EQ((*got)[j].chunk_id, want[j].chunk_id) << when << " k=" << k << " #" << j;
          EXPECT_EQ((*got)[j].distance, want[j].distance) << when << " k=" << k << " #" << j;
        }
      }
    }
    if (copy_must_answer) {
      EXPECT_GT(repo.mirror()->Answered(), before) << when << ": the copy never answered";
    }
  }

  static constexpr std::int64_t kDim = 48;
  test::TempHome home_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<Repo> repo_;
  CancellationToken ctx_;
  std::mt19937 rng_{11};
};

TEST_F(FastSearch, SameAnswerAsTheTableThroughEveryChange) {
  add(2500, "chk_a", *repo_);
  expect_identical(*repo_, "random vectors");

  std::vector<std::string> gone;
  for (int i = 0; i < 2500; i += 3) gone.push_back("chk_a" + std::to_string(i));
  ASSERT_TRUE(repo_->DeleteByChunkIDs(ctx_, gone));
  ASSERT_TRUE(repo_->UpsertBatch(ctx_, {"chk_a1", "chk_new"}, {random_vec(), random_vec()}));  // replace and add
  expect_identical(*repo_, "after deletes and replacements");

  // Vectors handed over to the copy batch by batch reach it as written.
  {
    std::vector<std::string> ids{"chk_t0", "chk_t1", "chk_a10", "chk_t3"};
    std::vector<Vec> vs{random_vec(), random_vec(), random_vec(), random_vec()};
    const Vec probe = vs[0];  // the write takes the vectors
    auto lease = pool_->acquire();
    auto handed = repo_->Write(**lease,
                               [&](db::Conn&, Writer& w) -> Status {
                                 if (auto r = w.Upsert(std::span(ids).first(2), std::span(vs).first(2), 0); !r)
                                   return r;
                                 return w.Upsert(std::span(ids).subspan(2), std::span(vs).subspan(2), 2);
                               },
                               {});
    ASSERT_TRUE(handed) << handed.error().text();
    // The copy answers at once: it took the commit's changes instead of reloading.
    auto before = repo_->mirror()->Answered();
    auto near = repo_->Search(ctx_, probe, 1);
    ASSERT_TRUE(near) << near.error().text();
    EXPECT_EQ(near->at(0).chunk_id, "chk_t0");
    EXPECT_EQ(repo_->mirror()->Answered(), before + 1) << "the copy fell out of step";
    expect_identical(*repo_, "after vectors handed over");
  }

  // A transaction that fails after writing vectors leaves table and copy as they were.
  auto lease = pool_->acquire();
  auto rolled = repo_->Write(**lease,
                             [&](db::Conn&, Writer& w) -> Status {
                               if (auto r = w.Upsert({"chk_rolled"}, {Vec(kDim, 0.0f)}); !r) return r;
                               if (auto r = w.Delete({"chk_a2", "chk_a4"}); !r) return r;
                               return fail("late failure");
                             },
                             {});
  ASSERT_FALSE(rolled);
  expect_identical(*repo_, "after a rollback");
  EXPECT_EQ(repo_->Search(ctx_, Vec(kDim, 0.0f), 1)->at(0).chunk_id == "chk_rolled", false);

  // Another process on the same file: its own pool and copy.
  {
    auto other_pool = open();
    Repo other(other_pool, kDim);
    add(300, "chk_other", other);
    ASSERT_TRUE(other.DeleteByChunkIDs(ctx_, {"chk_a5", "chk_a7"}));
  }
  expect_identical(*repo_, "right after another process wrote", false);
  expect_identical(*repo_, "once reloaded");

  // A restart: a fresh pool and repository load the copy from the table.
  auto restarted = std::make_shared<Repo>(open(), 1536);
  expect_identical(*restarted, "after a restart");

  ASSERT_TRUE(repo_->RecreateTable(ctx_, kDim));
  EXPECT_TRUE(repo_->Search(ctx_, random_vec(), 10)->empty());
  add(400, "chk_b", *repo_);
  expect_identical(*repo_, "after recreating the table");
}

TEST_F(FastSearch, WriteTooLargeToHandOverReloadsTheCopy) {
  // A repository that hands over at most 100 vectors per commit learns
  // larger writes by reloading its copy; searches stay those of the table.
  auto small = std::make_shared<Repo>(pool_, kDim, 100 * kDim);
  ASSERT_TRUE(small->mirror()->WaitReady(std::chrono::seconds(20)));
  struct Step {
    const char* what;
    size_t n;
  } steps[] = {{"a write within the bound", 100}, {"a write past it", 101}, {"a much larger one", 900}};
  for (const auto& step : steps) {
    add(step.n, std::string("chk_") + std::to_string(step.n) + "_", *small);
    expect_identical(*small, step.what);
  }
}

TEST_F(FastSearch, TiesComeInTheTablesOrder) {
  // One chunk text in two bases gives one vector twice; zero vectors tie at the origin.
  std::vector<std::string> ids;
  std::vector<Vec> vs;
  for (int i = 0; i < 400; ++i) {
    Vec v = random_vec();
    ids.push_back("chk_d" + std::to_string(i)), vs.push_back(v);
    ids.push_back("chk_e" + std::to_string(i)), vs.push_back(v);
    if (i % 10 == 0) ids.push_back("chk_z" + std::to_string(i)), vs.push_back(Vec(kDim, 0.0f));
  }
  ASSERT_TRUE(repo_->UpsertBatch(ctx_, ids, vs));
  expect_identical(*repo_, "duplicates", false);
  for (const Vec& q : {Vec(kDim, 0.0f), vs[0], vs[7]}) {
    for (std::int64_t k : {1, 2, 3, 10, 45}) {
      auto got = repo_->Search(ctx_, q, k);
      auto want = table(q, k);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->size(), want.size());
      for (size_t j = 0; j < want.size(); ++j) EXPECT_EQ((*got)[j].chunk_id, want[j].chunk_id) << k << "#" << j;
    }
  }
  // Near-ties: a vector and the same vector nudged by one unit in the last place.
  Vec base = random_vec();
  Vec nudged = base;
  nudged[3] = std::nextafter(nudged[3], 100.0f);
  ASSERT_TRUE(repo_->UpsertBatch(ctx_, {"chk_near1", "chk_near2"}, {nudged, base}));
  ASSERT_TRUE(repo_->mirror()->WaitReady(std::chrono::seconds(20)));
  Vec q = base;
  q[3] += 0.5f;
  auto got = repo_->Search(ctx_, q, 2);
  auto want = table(q, 2);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].chunk_id, want[0].chunk_id);
  EXPECT_EQ((*got)[1].chunk_id, want[1].chunk_id);
}

TEST_F(FastSearch, KAboveTheTablesLimitGetsItsRefusal) {
  add(50, "chk_", *repo_);
  ASSERT_TRUE(repo_->mirror()->WaitReady(std::chrono::seconds(20)));
  auto c = pool_->acquire();
  Vec q = random_vec();
  for (std::int64_t k : {std::int64_t(4097), std::int64_t(5000), std::int64_t(1) << 62}) {
    // The table's own words (it leaks a buffer when it refuses; not ours to report).
    auto st = (*c)->prepare("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH ? AND k = ?");
    st->bind_blob(1, q.data(), q.size() * 4).bind(2, k);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    auto refused = st->step();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    ASSERT_FALSE(refused);
    auto r = repo_->Search(ctx_, q, k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "knn query: " + refused.error().text());
  }
  auto all = repo_->Search(ctx_, q, 4096);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 50u);
}

// The search answers what a brute-force scan of the stored floats answers:
// the same distances in the same order, each id at its own distance, ties
// in the table's order; over data of very different shapes.
TEST_F(FastSearch, AnswersAsABruteForceScan) {
  struct Case {
    const char* name;
    size_t count;
    std::function<Vec(size_t)> make;  // the i-th stored vector
    bool copy_answers;                // false where ties send the search to the table
  };
  std::normal_distribution<float> nd;
  Vec centres[4];
  for (auto& c : centres) c = random_vec(4);
  auto around_centres = [&](float spread) {
    return [&, spread](size_t i) {
      Vec v = centres[i % 4];
      for (auto& x : v) x += spread * nd(rng_);
      return v;
    };
  };
  Vec same = random_vec();
  const Case cases[] = {
      {"random", 3000, [&](size_t) { return random_vec(); }, true},
      {"clustered", 3000, around_centres(0.5f), true},
      // Closer together than the codes can tell apart: too many candidates.
      {"tight clusters", 3000, around_centres(0.01f), false},
      {"duplicates", 1000, [&](size_t i) { return i % 2 ? same : random_vec(); }, false},
      {"ties", 2 * kDim,
       [&](size_t i) {  // +-e_j: every vector equally far from the origin
         Vec v(kDim, 0.0f);
         v[i / 2] = i % 2 ? -1.0f : 1.0f;
         return v;
       },
       false},
      {"all equal", 500, [&](size_t) { return same; }, false},
      {"fewer than k", 20, [&](size_t) { return random_vec(); }, true},
      {"one vector", 1, [&](size_t) { return same; }, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(repo_->RecreateTable(ctx_, kDim));
    std::vector<std::string> ids;
    std::vector<Vec> vs;
    for (size_t i = 0; i < c.count; ++i) ids.push_back("chk_" + std::to_string(i)), vs.push_back(c.make(i));
    ASSERT_TRUE(repo_->UpsertBatch(ctx_, ids, vs)) << c.name;
    ASSERT_TRUE(repo_->mirror()->WaitReady(std::chrono::seconds(20))) << c.name;
    const auto answered = repo_->mirror()->Answered();
    for (const Vec& q : {random_vec(), vs[c.count / 2], Vec(kDim, 0.0f)}) {
      std::vector<float> d;
      for (const auto& v : vs) d.push_back(exact_l2(v, q));
      std::vector<float> sorted = d;
      std::sort(sorted.begin(), sorted.end());
      for (std::int64_t k : {1, 10, 50}) {
        SCOPED_TRACE(std::string(c.name) + " k=" + std::to_string(k));
        auto got = repo_->Search(ctx_, q, k);
        ASSERT_TRUE(got) << got.error().text();
        auto want = table(q, k);
        ASSERT_EQ(got->size(), std::min(c.count, static_cast<size_t>(k)));
        ASSERT_EQ(got->size(), want.size());
        std::set<std::string> seen;
        for (size_t j = 0; j < got->size(); ++j) {
          const Hit& h = (*got)[j];
          EXPECT_EQ(h.distance, static_cast<double>(sorted[j])) << "#" << j;
          EXPECT_EQ(h.distance, static_cast<double>(d[std::stoul(h.chunk_id.substr(4))])) << h.chunk_id;
          EXPECT_EQ(h.chunk_id, want[j].chunk_id) << "#" << j;
          EXPECT_TRUE(seen.insert(h.chunk_id).second) << h.chunk_id;
        }
      }
    }
    if (c.copy_answers) {
      EXPECT_GT(repo_->mirror()->Answered(), answered) << c.name << ": the copy never answered";
    }
  }
}

TEST(QuantizedCopy, KeepsEveryIdThroughPutsAndRemoves) {
  QuantizedCopy copy(4);
  std::mt19937 rng(3);
  std::set<std::string> live;
  for (int round = 0; round < 20000; ++round) {
    std::string id = "id" + std::to_string(rng() % 3000);
    if (rng() % 3 == 0) {
      copy.Remove(id);
      live.erase(id);
    } else {
      ASSERT_TRUE(copy.Put(id, std::vector<float>{float(rng() % 7), 1, 2, 3}));
      live.insert(id);
    }
  }
  EXPECT_EQ(copy.size(), live.size());
  for (int i = 0; i < 3000; ++i) {
    std::string id = "id" + std::to_string(i);
    EXPECT_EQ(copy.Contains(id), live.count(id) == 1) << id;
  }
  // With k at least the size, everything is a candidate.
  EXPECT_EQ(copy.Candidates(std::vector<float>{0, 0, 0, 0}, live.size()).size(), live.size());
}

// Ids long enough that removals reclaim their space many times over; the
// ids stay found and the candidates name exactly the live ones.
TEST(QuantizedCopy, KeepsLongIdsThroughReclaiming) {
  QuantizedCopy copy(4);
  std::mt19937 rng(9);
  std::set<std::string> live;
  const std::string pad(300, 'x');
  for (int round = 0; round < 30000; ++round) {
    std::string id = "chk_" + std::to_string(rng() % 2000) + pad;
    if (rng() % 2 == 0) {
      copy.Remove(id);
      live.erase(id);
    } else {
      ASSERT_TRUE(copy.Put(id, std::vector<float>{1, 2, 3, float(round % 5)}));
      live.insert(id);
    }
  }
  ASSERT_EQ(copy.size(), live.size());
  for (const auto& id : live) EXPECT_TRUE(copy.Contains(id));
  std::set<std::string> all;
  for (const auto& c : copy.Candidates(std::vector<float>{0, 0, 0, 0}, live.size())) all.insert(c.id);
  EXPECT_EQ(all, live);
}

TEST(QuantizedCopy, RefusesWhatItCannotHold) {
  QuantizedCopy copy(4);
  EXPECT_FALSE(copy.Put(std::string(QuantizedCopy::kMaxIdBytes + 1, 'a'), std::vector<float>{1, 2, 3, 4}));
  EXPECT_FALSE(copy.Put("short", std::vector<float>{1, 2, 3}));
  EXPECT_EQ(copy.size(), 0u);
  QuantizedCopy wide(QuantizedCopy::kMaxDim + 1);
  EXPECT_FALSE(wide.Put("a", std::vector<float>(QuantizedCopy::kMaxDim + 1, 1.0f)));
}

// Every vector as near as the k-th nearest (by the exact single-precision
// distance) is among the candidates, over vectors and queries of very
// different magnitudes and shapes.
TEST(QuantizedCopy, CandidatesHoldTheExactNearest) {
  struct Case {
    const char* name;
    std::int64_t dim;
    float scale, offset, query_scale;
  };
  const Case cases[] = {
      {"unit normal", 768, 1, 0, 1},        {"odd dimension", 37, 1, 0, 1},     {"tiny values", 64, 1e-20f, 0, 1e-20f},
      {"huge values", 64, 1e18f, 0, 1e18f}, {"far offset", 96, 1, 1000, 1},     {"zero query", 96, 1, 0, 0},
      {"one component", 1, 1, 0, 1},        {"query far away", 96, 1, 0, 1e6f}, {"near-constant", 33, 1e-6f, 5, 1e-6f},
  };
  for (const auto& c : cases) {
    std::mt19937 rng(17);
    std::normal_distribution<float> nd;
    QuantizedCopy copy(c.dim);
    std::vector<std::vector<float>> vs;
    for (int i = 0; i < 600; ++i) {
      std::vector<float> v(static_cast<size_t>(c.dim));
      for (auto& x : v) x = c.offset + c.scale * nd(rng);
      if (i % 50 == 7) v = vs.back();  // exact duplicates
      ASSERT_TRUE(copy.Put("v" + std::to_string(i), v)) << c.name;
      vs.push_back(std::move(v));
    }
    for (int r = 0; r < 5; ++r) {
      std::vector<float> q(static_cast<size_t>(c.dim));
      for (auto& x : q) x = c.offset + c.query_scale * nd(rng);
      for (size_t k : {1, 10, 50}) {
        std::vector<float> d;
        for (const auto& v : vs) d.push_back(exact_l2(v, q));
        std::vector<float> sorted = d;
        std::sort(sorted.begin(), sorted.end());
        auto got = copy.Candidates(q, k);
        EXPECT_EQ(got, copy.Candidates(q, k, QuantizedCopy::Kernel::Portable)) << c.name << " k=" << k;
        std::set<std::string> cand;
        for (size_t j = 0; j < got.size(); ++j) {
          cand.insert(got[j].id);
          EXPECT_LE(got[j].lower, d[std::stoul(got[j].id.substr(1))]) << c.name << " " << got[j].id;
          if (j > 0) {
            EXPECT_LE(got[j - 1].lower, got[j].lower) << c.name;
          }
        }
        for (size_t i = 0; i < vs.size(); ++i) {
          if (d[i] > sorted[k - 1]) continue;
          EXPECT_TRUE(cand.count("v" + std::to_string(i))) << c.name << " k=" << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::kb::vec
