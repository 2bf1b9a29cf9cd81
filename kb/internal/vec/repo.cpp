/*
 * Stores embedding vectors in the vec_chunks virtual table and answers nearest-neighbour queries
 * from it or from the in-memory Mirror. Changes run through Repo::Write, which opens a
 * transaction, lets a Writer change rows and note them as Ops, and hands those Ops to the mirror
 * after COMMIT. Search goes the other way: inside one read transaction it reads the generation,
 * asks the mirror, and falls back to SQL. Both sides share dim_, an atomic cache of the table's
 * dimension, refreshed before Repo's own upserts and stored anew once a recreation has committed;
 * vectors of another length are refused.
 */
#include "internal/vec/repo.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "internal/db/pool.hpp"

namespace velmora::kb::vec {

namespace {

static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian floats");

// Both statements take the id as parameter 1, which run() relies on; the vector is parameter 2 of
// the insert.
const char* const kDelete = "DELETE FROM vec_chunks WHERE chunk_id = ?";
const char* const kInsert = "INSERT INTO vec_chunks(chunk_id, embedding) VALUES (?, ?)";

std::int64_t or_default(std::int64_t dim) { return dim > 0 ? dim : kDefaultDim; }

// Writes report their own begin failure; a failed commit is the database's error.
constexpr db::TxWords kWriteTx{"begin tx", ""};

// Runs the statement for `id` and, when given, the vector's bytes as they
// lie in memory (the stored form, see serialize).
Status run(db::Stmt& st, std::string_view id, const std::vector<float>* vec) {
  // One prepared statement serves a whole batch, so it is reset before new values are bound.
  st.reset();
  st.bind(1, id);
  if (vec) st.bind_blob(2, vec->data(), vec->size() * sizeof(float));
  auto r = st.exec();
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// Stops at the first NaN or infinity and names its index; an empty vector passes.
// QuantizedCopy::Put expects finite components, so the check comes before a vector is written or
// recorded.
Status checkFinite(std::span<const float> vec) {
  for (size_t i = 0; i < vec.size(); ++i)
    if (!std::isfinite(vec[i])) return fail(fmt::format("component {} is not a finite number", i));
  return {};
}

// Four bytes per component, so 3 floats give 12 bytes; the empty case skips memcpy because data()
// may then be null.
Result<std::string> serialize(std::span<const float> vec) {
  if (auto c = checkFinite(vec); !c) return fail(c.error());
  std::string out(vec.size() * sizeof(float), '\0');
  if (!vec.empty()) std::memcpy(out.data(), vec.data(), out.size());
  return out;
}

// Takes the dimension from the table's own CREATE statement in sqlite_master: "embedding
// float[768]" yields 768. A missing table, an unmatched declaration or a number beyond 64 bits is
// an error.
Result<std::int64_t> tableDim(db::Conn& conn) {
  auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'vec_chunks'");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no rows in result set");
  static const std::regex re(R"(embedding\s+float\[(\d+)\])", std::regex::icase);
  std::string sql = st->text(0);
  std::smatch m;
  if (!std::regex_search(sql, m, re)) return fail("vec_chunks dim not found");
  std::string digits = m[1].str();
  std::int64_t dim = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), dim);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return fail(Error("value out of range: " + digits).wrap("parse vec dim"));
  return dim;
}

// The default dimension holds only while no table dimension can be read. mirror_ may be null
// afterwards, and Write and Search both test for that.
Repo::Repo(std::shared_ptr<db::Pool> pool, std::int64_t default_dim, size_t handover_floats)
    : pool_(std::move(pool)), dim_(or_default(default_dim)), handover_floats_(handover_floats) {
  if (auto lease = pool_->acquire()) {
    if (auto d = tableDim(**lease); d && *d > 0) dim_.store(*d);
  }
  mirror_ = Mirror::Start(pool_);
}

// The lease ends with this call, so callers acquire their own afterwards without holding two. If
// no connection can be had, the cached dimension decides.
Status Repo::EnsureDim(const CancellationToken& ctx, std::int64_t want) {
  if (auto s = pool_->acquire(ctx)) return CheckDim(**s, want);
  return CheckDim(want);
}

// The table may have been recreated by another process, so its declared dimension replaces the
// cached one before the comparison.
Status Repo::CheckDim(db::Conn& conn, std::int64_t want) {
  if (auto d = tableDim(conn); d && *d > 0) dim_.store(*d);
  return CheckDim(want);
}

Status Repo::CheckDim(std::int64_t want) {
  want = or_default(want);
  std::int64_t have = dim_.load();
  if (want == have) return {};
  return fail(fmt::format("当前知识库向量维度不一致，请重建索引（当前索引 {} 维，当前模型 {} 维）", have, want));
}

// Counts the vector components gathered so far and, past the bound, swaps the whole list for one
// Reload, after which further ops are dropped. With a bound of 16777216 and 1024 components each,
// 16384 vectors fit and the next one turns the list into a Reload.
void Writer::record(Op op) {
  if (!ops_.empty() && ops_.back().kind == Op::Reload) return;
  op_floats_ += op.v.size();
  if (op_floats_ > repo_.handover_floats_) {
    ops_.clear();
    ops_.shrink_to_fit();
    ops_.push_back(Op{Op::Reload, {}, {}, 0});
    return;
  }
  ops_.push_back(std::move(op));
}

Status Writer::Upsert(std::span<const std::string> ids, std::span<const std::vector<float>> vecs, size_t first) {
  return upsert(ids, vecs, first, {});
}

Status Writer::Upsert(std::span<const std::string> ids, std::span<std::vector<float>> vecs, size_t first) {
  return upsert(ids, vecs, first, vecs);
}

// `taken` is either empty, and vectors are copied into the ops, or a mutable view of the same
// vectors as `vecs`, which are then moved from. `first` only shifts the index shown in errors, for
// callers that pass a batch in pieces.
Status Writer::upsert(std::span<const std::string> ids, std::span<const std::vector<float>> vecs, size_t first,
                      std::span<std::vector<float>> taken) {
  if (ids.size() != vecs.size()) return fail("ids and vecs length mismatch");
  if (ids.empty()) return {};
  auto del = conn_.prepare(kDelete);
  if (!del) return fail(del.error().wrap("prepare del"));
  auto ins = conn_.prepare(kInsert);
  if (!ins) return fail(ins.error().wrap("prepare ins"));
  const std::int64_t dim = repo_.dim_.load();
  for (size_t i = 0; i < ids.size(); ++i) {
    const size_t at = first + i;
    auto n = static_cast<std::int64_t>(vecs[i].size());
    if (n != dim) return fail(fmt::format("vec[{}] dim {} != repo dim {}", at, n, dim));
    if (auto c = checkFinite(vecs[i]); !c) return fail(c.error().wrap(fmt::format("serialize vec[{}]", at)));
    // Replacing is delete, then insert, for one id at a time, so an id that occurs twice in the
    // batch ends up with its later vector.
    if (auto r = run(*del, ids[i], nullptr); !r) return fail(r.error().wrap(fmt::format("del vec[{}]", at)));
    if (auto r = run(*ins, ids[i], &vecs[i]); !r) return fail(r.error().wrap(fmt::format("ins vec[{}]", at)));
    // Must follow the insert: moving the vector out leaves nothing to bind.
    if (taken.empty()) record(Op{Op::Put, ids[i], vecs[i], 0});
    else record(Op{Op::Put, ids[i], std::move(taken[i]), 0});
  }
  changed_ = true;
  return {};
}

Status Writer::Delete(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto del = conn_.prepare(kDelete);
  if (!del) return fail(del.error().wrap("prepare del"));
  for (const auto& id : ids) {
    if (auto r = run(*del, id, nullptr); !r) return fail(r.error().wrap("del vec " + id));
    // Recorded even if the table had no such id; the copy's Remove ignores unknown ids.
    record(Op{Op::Remove, id, {}, 0});
  }
  changed_ = true;
  return {};
}

Status Writer::Recreate(std::int64_t dim) {
  if (auto r = conn_.exec("DROP TABLE IF EXISTS vec_chunks"); !r) return fail(r.error().wrap("drop vec_chunks"));
  // The chunk id is the table's key, as in the migration: deleting one id is
  // then a lookup, not a scan of every stored vector.
  std::string create = fmt::format(
      "CREATE VIRTUAL TABLE vec_chunks USING vec0(\n\t\tchunk_id TEXT PRIMARY KEY,\n\t\tembedding float[{}]\n\t)", dim);
  if (auto r = conn_.exec(create); !r) return fail(r.error().wrap("create vec_chunks"));
  // Whatever came before is gone with the table.
  ops_.clear();
  // The count restarts as well, and an earlier Reload is gone, so vectors written after the Clear
  // are recorded again.
  op_floats_ = 0;
  ops_.push_back(Op{Op::Clear, {}, {}, dim});
  changed_ = true;
  return {};
}

// Runs `fn` in one transaction: an error from it, from the generation bump or from COMMIT rolls
// everything back, and the recorded ops die with the Writer.
Status Repo::Write(db::Conn& conn, const std::function<Status(db::Conn&, Writer&)>& fn, db::TxWords words) {
  Writer w(*this, conn);
  auto wrapped = [](const Error& e, std::string_view ctx) { return ctx.empty() ? e : e.wrap(ctx); };
  // Takes SQLite's write lock at once, so no other writer can come between the changes and the
  // generation bump.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return fail(wrapped(b.error(), words.begin));
  auto rollback = [&](Error e) -> Status {
    (void)conn.exec("ROLLBACK");
    return fail(std::move(e));
  };
  if (auto r = fn(conn, w); !r) return rollback(r.error());
  std::uint64_t generation = 0;
  std::unique_lock<std::shared_mutex> in_order;
  if (w.changed_ && mirror_) {
    // Bumped inside the transaction, so that the new number and the changed rows become visible
    // together or not at all.
    auto g = bump_generation(conn);
    if (!g) return rollback(wrapped(g.error(), words.commit));
    generation = *g;
    // Locked before COMMIT because the next writer can begin as soon as it is done, and could
    // otherwise hand over its later generation first.
    in_order = mirror_->LockForCommit();
  }
  if (auto cm = conn.exec("COMMIT"); !cm) return rollback(wrapped(cm.error(), words.commit));
  // The lock is still held here and is released on return; it is not owned when nothing changed or
  // there is no mirror.
  if (in_order.owns_lock()) mirror_->Committed(generation, std::move(w.ops_));
  return {};
}

Status Repo::UpsertBatch(const CancellationToken& ctx, const std::vector<std::string>& ids,
                         const std::vector<std::vector<float>>& vecs) {
  if (ids.size() != vecs.size()) return fail("ids and vecs length mismatch");
  if (ids.empty()) return {};
  // Only the first vector is compared here; the Writer checks each one again, and a mismatch
  // further on rolls back the batch.
  if (auto e = EnsureDim(ctx, static_cast<std::int64_t>(vecs[0].size())); !e) return e;
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("begin tx"));
  return Write(
      **s, [&](db::Conn&, Writer& w) { return w.Upsert(ids, vecs); }, kWriteTx);
}

Status Repo::Upsert(const CancellationToken& ctx, const std::string& chunk_id, std::span<const float> vec) {
  auto n = static_cast<std::int64_t>(vec.size());
  if (auto e = EnsureDim(ctx, n); !e) return e;
  std::int64_t dim = dim_.load();
  if (n != dim) return fail(fmt::format("vec dim {} != repo dim {}", n, dim));
  if (auto c = checkFinite(vec); !c) return fail(c.error().wrap("serialize vec"));
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("begin tx"));
  std::vector<std::vector<float>> one{std::vector<float>(vec.begin(), vec.end())};
  return Write(
      **s,
      [&](db::Conn&, Writer& w) -> Status {
        auto r = w.Upsert({chunk_id}, one);
        if (!r) {
          // The single-entry form names its steps without an index.
          std::string t = r.error().text();
          // Both prefixes are 12 characters long, so substr(12) leaves the bare cause to be
          // wrapped anew; other errors pass unchanged.
          if (t.rfind("del vec[0]: ", 0) == 0) return fail(Error(t.substr(12)).wrap("delete prev vec"));
          if (t.rfind("ins vec[0]: ", 0) == 0) return fail(Error(t.substr(12)).wrap("insert vec"));
        }
        return r;
      },
      kWriteTx);
}

Status Repo::DeleteByChunkIDs(const CancellationToken& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("begin tx"));
  return Write(
      **s, [&](db::Conn&, Writer& w) { return w.Delete(ids); }, kWriteTx);
}

Status Repo::RecreateTable(const CancellationToken& ctx, std::int64_t dim) {
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("begin tx"));
  dim = or_default(dim);
  auto done = Write(**s, [&](db::Conn&, Writer& w) { return w.Recreate(dim); }, {"begin tx", "commit"});
  if (!done) return done;
  // Stored only after the commit, so a failed recreation leaves the old dimension in force.
  dim_.store(dim);
  return {};
}

Result<std::vector<Hit>> Repo::tableSearch(db::Conn& c, const std::string& blob, std::int64_t k) {
  auto st = c.prepare(
      "SELECT chunk_id, distance FROM vec_chunks\n\t           WHERE embedding MATCH ? AND k = ?\n\t           ORDER "
      "BY "
      "distance");
  if (!st) return fail(st.error().wrap("knn query"));
  st->bind_blob(1, blob.data(), blob.size()).bind(2, k);
  std::vector<Hit> hits;
  for (;;) {
    auto row = st->step();
    // A failure before the first row counts as the query's, a later one as the scan's.
    if (!row) return fail(row.error().wrap(hits.empty() ? "knn query" : "scan hit"));
    if (!*row) break;
    hits.push_back(Hit{st->text(0), st->real(1)});
  }
  return hits;
}

// The table refuses k above this. Its refusal is given here in its own words,
// without asking it: the extension leaks a buffer on that path.
constexpr std::int64_t kMaxK = 4096;

Result<std::vector<Hit>> Repo::Search(const CancellationToken& ctx, std::span<const float> query, std::int64_t k) {
  auto n = static_cast<std::int64_t>(query.size());
  std::int64_t dim = dim_.load();
  if (n != dim) return fail(fmt::format("query dim {} != repo dim {}", n, dim));
  auto blob = serialize(query);
  if (!blob) return fail(blob.error().wrap("serialize query"));
  if (k <= 0) k = 5;
  auto s = pool_->acquire(ctx);
  if (!s) return fail(s.error().wrap("knn query"));
  db::Conn& c = **s;
  if (k > kMaxK)
    return fail(Error(fmt::format("k value in knn query too large, provided {} and the limit is {}", k, kMaxK))
                    .wrap("knn query"));
  if (!mirror_) return tableSearch(c, *blob, k);
  // One read snapshot for the generation, the candidates' vectors and, when
  // the copy cannot answer, the table's own query.
  if (auto b = c.exec("BEGIN"); !b) return fail(b.error().wrap("knn query"));
  // The lambda gathers the different returns into one value, so that the COMMIT below ends the
  // read transaction on each path. An unreadable generation or an empty answer from the mirror
  // leads to the table.
  Result<std::vector<Hit>> out = [&]() -> Result<std::vector<Hit>> {
    auto gen = read_generation(c);
    if (gen)
      if (auto hits = mirror_->Search(c, *gen, query, static_cast<size_t>(k))) return std::move(*hits);
    return tableSearch(c, *blob, k);
  }();
  (void)c.exec("COMMIT");
  return out;
}

}  // namespace velmora::kb::vec
