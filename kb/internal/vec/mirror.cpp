#include "internal/vec/mirror.hpp"

#include <algorithm>

#include "internal/db/pool.hpp"
#include "internal/vec/repo.hpp"

namespace velmora::kb::vec {

namespace {
constexpr size_t kLogLimit = 256;
// Floats the log may hold: a longer log only spares a reload to a load that
// raced many large writes.
constexpr size_t kLogFloats = kMaxOpFloats;

size_t floats_of(const std::vector<Op>& ops) {
  size_t n = 0;
  for (const auto& op : ops) n += op.v.size();
  return n;
}
constexpr size_t kMaxCandidates = 512;

Result<std::uint64_t> one_integer(db::Conn& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("vector generation missing");
  return static_cast<std::uint64_t>(st->integer(0));
}
}  // namespace

Result<std::uint64_t> read_generation(db::Conn& c) {
  return one_integer(c, "SELECT generation FROM vec_index_state WHERE id = 1");
}

Result<std::uint64_t> bump_generation(db::Conn& c) {
  return one_integer(c, "UPDATE vec_index_state SET generation = generation + 1 WHERE id = 1 RETURNING generation");
}

std::unique_ptr<Mirror> Mirror::Start(std::shared_ptr<db::Pool> pool) {
  auto lease = pool->acquire();
  if (!lease) return nullptr;
  auto made = (*lease)->exec(
      "CREATE TABLE IF NOT EXISTS vec_index_state (id INTEGER PRIMARY KEY CHECK (id = 1), "
      "generation INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO vec_index_state (id, generation) VALUES (1, 0);");
  if (!made) return nullptr;
  std::unique_ptr<Mirror> m(new Mirror(std::move(pool)));
  m->loader_ = std::thread([p = m.get()] { p->Loader(); });
  return m;
}

Mirror::Mirror(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

Mirror::~Mirror() {
  {
    std::lock_guard lock(loader_mu_);
    stop_ = true;
  }
  stop_token_.cancel();
  loader_cv_.notify_all();
  if (loader_.joinable()) loader_.join();
}

void Mirror::RequestReload() {
  {
    std::lock_guard lock(loader_mu_);
    reload_ = true;
  }
  loader_cv_.notify_all();
}

void Mirror::Loader() {
  for (;;) {
    {
      std::unique_lock lock(loader_mu_);
      loader_cv_.wait(lock, [this] { return reload_ || stop_; });
      if (stop_) return;
      reload_ = false;
    }
    {
      std::unique_lock lock(mu_);
      loading_ = true;
    }
    Load();
    std::unique_lock lock(mu_);
    loading_ = false;
    log_.clear();
    log_floats_ = 0;
  }
}

bool Mirror::Apply(QuantizedCopy& copy, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    switch (op.kind) {
      case Op::Put:
        if (!copy.Put(op.id, op.v)) return false;
        break;
      case Op::Remove: copy.Remove(op.id); break;
      case Op::Clear: copy = QuantizedCopy(op.dim); break;
      case Op::Reload: return false;
    }
  }
  return true;
}

void Mirror::Load() {
  auto s = pool_->acquire(stop_token_);
  if (!s) return;
  db::Conn& c = **s;
  if (!c.exec("BEGIN")) return;
  auto gen = read_generation(c);
  auto dim = gen ? tableDim(c) : Result<std::int64_t>(fail(gen.error()));
  std::unique_ptr<QuantizedCopy> copy;
  if (dim && *dim > 0) {
    copy = std::make_unique<QuantizedCopy>(*dim);
    auto st = c.prepare("SELECT chunk_id, embedding FROM vec_chunks");
    if (!st) copy.reset();
    for (size_t rows = 0; copy; ++rows) {
      // A service that stops does not wait for a whole load.
      if (rows % 4096 == 0 && stop_token_.is_cancelled()) {
        copy.reset();
        break;
      }
      auto row = st->step();
      if (!row) {
        copy.reset();
        break;
      }
      if (!*row) break;
      const void* blob = sqlite3_column_blob(st->raw(), 1);
      size_t bytes = static_cast<size_t>(sqlite3_column_bytes(st->raw(), 1));
      if (bytes != static_cast<size_t>(*dim) * sizeof(float)) {
        copy.reset();
        break;
      }
      if (!copy->Put(st->text(0), std::span<const float>(static_cast<const float*>(blob), static_cast<size_t>(*dim))))
        copy.reset();
    }
  }
  (void)c.exec("COMMIT");
  s->reset();
  if (!copy) return;

  std::unique_lock lock(mu_);
  std::uint64_t g = *gen;
  for (const auto& [lg, ops] : log_) {
    if (lg <= g) continue;
    if (lg != g + 1 || !Apply(*copy, ops)) break;
    g = lg;
  }
  copy_ = std::move(copy);
  generation_ = g;
  ready_cv_.notify_all();
}

void Mirror::Committed(std::uint64_t generation, std::vector<Op> ops) {
  // Called with mu_ held (LockForCommit).
  bool in_step = copy_ && generation_ + 1 == generation && Apply(*copy_, ops);
  if (in_step) generation_ = generation;
  // Only a load under way needs the changes again: its snapshot may predate
  // this commit.
  if (loading_) {
    log_floats_ += floats_of(ops);
    log_.emplace_back(generation, std::move(ops));
    while (log_.size() > kLogLimit || (log_.size() > 1 && log_floats_ > kLogFloats)) {
      log_floats_ -= floats_of(log_.front().second);
      log_.pop_front();
    }
  }
  if (in_step) {
    ready_cv_.notify_all();
  } else {
    copy_.reset();
    RequestReload();
  }
}

std::optional<std::vector<Hit>> Mirror::Search(db::Conn& c, std::uint64_t generation, std::span<const float> q,
                                               size_t k) {
  std::vector<QuantizedCopy::Candidate> candidates;
  {
    std::shared_lock lock(mu_);
    if (!copy_ || generation_ != generation) {
      lock.unlock();
      // Another process wrote, or the copy is still loading.
      if (!copy_ || generation_ < generation) RequestReload();
      return std::nullopt;
    }
    if (static_cast<std::int64_t>(q.size()) != copy_->dim()) return std::nullopt;
    candidates = copy_->Candidates(q, k);
  }
  // Vectors too close together for the codes to tell apart: past this many
  // candidates, looking each up costs more than the table's own scan.
  if (candidates.size() > kMaxCandidates + 4 * k) return std::nullopt;
  // Exact distances from the table, in this same snapshot, nearest lower
  // bound first: once a candidate's lower bound is above the k-th exact
  // distance found, it and every one after it are farther than the answer
  // and tie none of it, so they are not looked up.
  auto st = c.prepare("SELECT embedding FROM vec_chunks WHERE chunk_id = ?");
  if (!st) return std::nullopt;
  std::vector<std::pair<float, std::string>> exact;
  exact.reserve(candidates.size());
  SmallestK nearest(k);
  for (auto& cand : candidates) {
    if (cand.lower > nearest.kth()) break;
    st->reset();
    st->bind(1, cand.id);
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    size_t bytes = static_cast<size_t>(sqlite3_column_bytes(st->raw(), 0));
    if (bytes != q.size() * sizeof(float)) return std::nullopt;
    const auto* v = static_cast<const float*>(sqlite3_column_blob(st->raw(), 0));
    const float d = exact_l2(std::span<const float>(v, q.size()), q);
    exact.emplace_back(d, std::move(cand.id));
    nearest.offer(d);
  }
  std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Equal distances among the answer or at its edge: the table's own order
  // of ties decides, so the table answers.
  const size_t edge = std::min(exact.size(), k + 1);
  for (size_t i = 1; i < edge; ++i)
    if (exact[i].first == exact[i - 1].first) return std::nullopt;
  std::vector<Hit> hits;
  for (size_t i = 0; i < std::min(exact.size(), k); ++i)
    hits.push_back(Hit{std::move(exact[i].second), static_cast<double>(exact[i].first)});
  ++answered_;
  return hits;
}

bool Mirror::WaitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      auto s = pool_->acquire();
      if (!s) return false;
      auto gen = read_generation(**s);
      if (!gen) return false;
      std::shared_lock lock(mu_);
      if (copy_ && generation_ == *gen) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    RequestReload();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t Mirror::MemoryBytes() const {
  std::shared_lock lock(mu_);
  return copy_ ? copy_->MemoryBytes() : 0;
}

}  // namespace velmora::kb::vec
