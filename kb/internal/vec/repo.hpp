#pragma once
// Chunk vectors in the vec0 table `vec_chunks`, keyed by chunk id, for all
// knowledge bases together; nearest-neighbour search by Euclidean distance.
// One Repo serves every task: the cached dimension is atomic and writes are
// serialised by the database.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/vec/mirror.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::vec {

inline constexpr std::int64_t kDefaultDim = 1536;

struct Hit {
  std::string chunk_id;
  double distance = 0;  // smaller is nearer
};

class Repo;

// Vector writes inside a write transaction of the caller's (see Repo::Write),
// so that vectors change together with the rows they belong to.
class Writer {
 public:
  // The checks and texts of UpsertBatch, without its dimension check.
  Status Upsert(const std::vector<std::string>& ids, const std::vector<std::vector<float>>& vecs) {
    return Upsert(std::span(ids), std::span(vecs), 0);
  }
  // The same for one batch of a longer run: the texts number the vectors
  // from `first`, as if the whole run had been given at once.
  Status Upsert(std::span<const std::string> ids, std::span<const std::vector<float>> vecs, size_t first);
  // The same, handing each written vector over to the copy instead of
  // copying it: `vecs` is left in an unspecified state.
  Status Upsert(std::span<const std::string> ids, std::span<std::vector<float>> vecs, size_t first);
  Status Delete(const std::vector<std::string>& ids);

 private:
  friend class Repo;
  Writer(Repo& repo, db::Conn& conn) : repo_(repo), conn_(conn) {}
  Status Recreate(std::int64_t dim);
  // Writes vecs[i] for ids[i]; `taken`, when not empty, is `vecs` itself,
  // whose vectors move into the copy's changes once written.
  Status upsert(std::span<const std::string> ids, std::span<const std::vector<float>> vecs, size_t first,
                std::span<std::vector<float>> taken);
  // Keeps `op` for the copy; past the repository's bound the kept changes
  // give way to one Reload, so a large write holds no second copy of its
  // vectors.
  void record(Op op);
  Repo& repo_;
  db::Conn& conn_;
  std::vector<Op> ops_;  // what the copy must learn once this commits
  size_t op_floats_ = 0;
  bool changed_ = false;
};

class Repo {
 public:
  // The cached dimension starts as `default_dim` (1536 when below 1) and is
  // replaced by the table's own when that can be read. A commit hands at most
  // `handover_floats` vector components to the in-memory copy (see Op).
  Repo(std::shared_ptr<db::Pool> pool, std::int64_t default_dim, size_t handover_floats = kMaxOpFloats);

  std::int64_t Dim() const { return dim_.load(); }
  // Fails with the rebuild message when the table's dimension is not `want`
  // (0 or less meaning 1536).
  Status EnsureDim(const CancellationToken& ctx, std::int64_t want);
  // The same on a connection already held (inside a write, say).
  Status CheckDim(db::Conn& conn, std::int64_t want);
  Status Upsert(const CancellationToken& ctx, const std::string& chunk_id, std::span<const float> vec);
  // All or nothing, in one transaction.
  Status UpsertBatch(const CancellationToken& ctx, const std::vector<std::string>& ids,
                     const std::vector<std::vector<float>>& vecs);
  Status DeleteByChunkIDs(const CancellationToken& ctx, const std::vector<std::string>& ids);
  // Drops every vector and creates the table with `dim` (0 or less meaning 1536).
  Status RecreateTable(const CancellationToken& ctx, std::int64_t dim);
  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on `conn`, rolling back when it
  // fails; fn writes vectors through the Writer.
  Status Write(db::Conn& conn, const std::function<Status(db::Conn&, Writer&)>& fn, db::TxWords words);
  // At most k (0 or less meaning 5) hits, nearest first: the answer of the
  // table's own nearest-neighbour query, found through the in-memory copy
  // when it is in step with the table.
  Result<std::vector<Hit>> Search(const CancellationToken& ctx, std::span<const float> query, std::int64_t k);

  // The in-memory copy (null when it cannot be kept); for tests and benchmarks.
  Mirror* mirror() { return mirror_.get(); }

 private:
  // Against the cached dimension alone.
  Status CheckDim(std::int64_t want);
  friend class Writer;
  Result<std::vector<Hit>> tableSearch(db::Conn& c, const std::string& blob, std::int64_t k);

  std::shared_ptr<db::Pool> pool_;
  std::atomic<std::int64_t> dim_;
  const size_t handover_floats_;
  std::unique_ptr<Mirror> mirror_;
};

// The dimension in the table's creation statement.
Result<std::int64_t> tableDim(db::Conn& conn);

// Little-endian 32-bit floats, 4 bytes each; fails on a component that is not
// a finite number, which would poison every distance computed against it.
Result<std::string> serialize(std::span<const float> vec);
// The check of serialize alone, with its failure.
Status checkFinite(std::span<const float> vec);

}  // namespace velmora::kb::vec
