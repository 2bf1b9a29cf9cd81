#pragma once
// Chunk vectors in the vec0 table `vec_chunks`, keyed by chunk id, for all
// knowledge bases together; nearest-neighbour search by Euclidean distance.
// One Repo serves every task: the cached dimension is atomic and writes are
// serialised by the database.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/db/pool.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::vec {

inline constexpr std::int64_t kDefaultDim = 1536;

struct Hit {
  std::string chunk_id;
  double distance = 0;  // smaller is nearer
};

class Repo {
 public:
  // The cached dimension starts as `default_dim` (1536 when below 1) and is
  // replaced by the table's own when that can be read.
  Repo(std::shared_ptr<db::Pool> pool, std::int64_t default_dim);

  std::int64_t Dim() const { return dim_.load(); }
  // Fails with the rebuild message when the table's dimension is not `want`
  // (0 or less meaning 1536).
  Status EnsureDim(const CancellationToken& ctx, std::int64_t want);
  Status Upsert(const CancellationToken& ctx, const std::string& chunk_id, std::span<const float> vec);
  // All or nothing, in one transaction.
  Status UpsertBatch(const CancellationToken& ctx, const std::vector<std::string>& ids,
                     const std::vector<std::vector<float>>& vecs);
  Status DeleteByChunkIDs(const CancellationToken& ctx, const std::vector<std::string>& ids);
  // Drops every vector and creates the table with `dim` (0 or less meaning 1536).
  Status RecreateTable(const CancellationToken& ctx, std::int64_t dim);
  // At most k (0 or less meaning 5) hits, nearest first.
  Result<std::vector<Hit>> Search(const CancellationToken& ctx, std::span<const float> query, std::int64_t k);

 private:
  std::shared_ptr<db::Pool> pool_;
  std::atomic<std::int64_t> dim_;
};

// The dimension in the table's creation statement.
Result<std::int64_t> tableDim(db::Conn& conn);

// Little-endian 32-bit floats, 4 bytes each; fails on a component that is not
// a finite number, which would poison every distance computed against it.
Result<std::string> serialize(std::span<const float> vec);

}  // namespace velmora::kb::vec
