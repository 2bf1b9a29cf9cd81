// The vector store's KNN (k = 10, 768 dimensions) at 10,000, 100,000 and
// 1,000,000 stored vectors: the store's Search (through its in-memory copy),
// the table's own query, and a brute-force scan of the same vectors in memory
// (AVX2/FMA, four accumulators: the memory-speed floor), side by side with
// their ratio; the copy's memory against the raw floats; batched upsert in
// vectors per second. The 1,000,000 store holds its 3 GB of floats beside the
// database and two copies of the index: the run peaks near 5 GB of memory
// and writes 3 GB to the temporary directory.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "internal/db/db.hpp"
#include "internal/vec/repo.hpp"
#include "ratios.hpp"

namespace {

using namespace velmora;
using namespace velmora::kb;

constexpr std::int64_t kDim = 768;
constexpr size_t kBatch = 1000;

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> nd;
  std::vector<float> v(kDim);
  for (auto& x : v) x = nd(rng);
  return v;
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vec_bench.XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

struct Store {
  TempDir dir;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<vec::Repo> repo;
  std::vector<float> flat;  // the same vectors, row after row
  size_t n = 0;
  CancellationToken ctx;

  explicit Store(size_t count) : n(count) {
    pool = db::Open(dir.path + "/kb.db").value();
    repo = std::make_shared<vec::Repo>(pool, 1536);
    if (!repo->RecreateTable(ctx, kDim)) std::abort();
    std::mt19937 rng(42);
    flat.reserve(count * kDim);
    for (size_t base = 0; base < count; base += kBatch) {
      std::vector<std::string> ids;
      std::vector<std::vector<float>> vecs;
      for (size_t i = base; i < std::min(count, base + kBatch); ++i) {
        ids.push_back("chk_" + std::to_string(i));
        vecs.push_back(random_vector(rng));
        flat.insert(flat.end(), vecs.back().begin(), vecs.back().end());
      }
      if (!repo->UpsertBatch(ctx, ids, vecs)) std::abort();
    }
    if (!repo->mirror() || !repo->mirror()->WaitReady(std::chrono::minutes(2))) std::abort();
  }

  // The table's own nearest-neighbour query.
  std::vector<vec::Hit> table_knn(const std::vector<float>& q, std::int64_t k) {
    auto c = pool->acquire().value();
    auto st = c->prepare(
                   "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance")
                  .value();
    st.bind_blob(1, q.data(), q.size() * sizeof(float)).bind(2, k);
    std::vector<vec::Hit> out;
    while (st.step().value()) out.push_back(vec::Hit{st.text(0), st.real(1)});
    return out;
  }
};

// Anonymous resident memory of the process, in bytes.
size_t rss_anon() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    size_t kb = 0;
    if (key == "RssAnon:" && in >> kb) return kb * 1024;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

Store& store(size_t n) {
  static std::map<size_t, std::unique_ptr<Store>> stores;
  auto& s = stores[n];
  if (!s) s = std::make_unique<Store>(n);
  return *s;
}

__attribute__((target("avx2,fma"))) float l2_squared(const float* a, const float* b) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  for (std::int64_t i = 0; i < kDim; i += 32) {
    __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
    __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_hadd_ps(h, h);
  h = _mm_hadd_ps(h, h);
  return _mm_cvtss_f32(h);
}

// The k nearest rows by a full scan, nearest first.
std::vector<std::pair<float, size_t>> brute_force(const Store& s, const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, size_t>> best;  // a max-heap of the k nearest so far
  best.reserve(k + 1);
  for (size_t i = 0; i < s.n; ++i) {
    float d = l2_squared(s.flat.data() + i * kDim, q.data());
    if (best.size() < k) {
      best.emplace_back(d, i);
      std::push_heap(best.begin(), best.end());
    } else if (d < best.front().first) {
      std::pop_heap(best.begin(), best.end());
      best.back() = {d, i};
      std::push_heap(best.begin(), best.end());
    }
  }
  std::sort_heap(best.begin(), best.end());
  return best;
}

void BM_StoreKNN(benchmark::State& state) {
  Store& s = store(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(7);
  auto q = random_vector(rng);
  // The store, the table and the scan must agree on the answer.
  auto hits = s.repo->Search(s.ctx, q, 10).value();
  auto want = brute_force(s, q, 10);
  auto table = s.table_knn(q, 10);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].chunk_id != "chk_" + std::to_string(want[i].second)) state.SkipWithError("store and scan disagree");
    if (hits[i].chunk_id != table[i].chunk_id || hits[i].distance != table[i].distance)
      state.SkipWithError("store and table disagree");
  }
  auto answered = s.repo->mirror()->Answered();
  for (auto _ : state) {
    auto h = s.repo->Search(s.ctx, q, 10);
    benchmark::DoNotOptimize(h);
  }
  if (s.repo->mirror()->Answered() - answered < static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("the copy did not answer");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_TableKNN(benchmark::State& state) {
  Store& s = store(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(7);
  auto q = random_vector(rng);
  for (auto _ : state) {
    auto h = s.table_knn(q, 10);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The copy that a restart loads from the table: its own count of bytes and
// the growth of anonymous resident memory, each against the raw floats.
void BM_CopyMemory(benchmark::State& state) {
  Store& s = store(static_cast<size_t>(state.range(0)));
  const double raw = static_cast<double>(s.n) * kDim * sizeof(float);
  double held = 0, grown = 0;
  for (auto _ : state) {
    size_t before = rss_anon();
    auto repo = std::make_shared<vec::Repo>(s.pool, 1536);
    // A loaded machine reads 1,000,000 vectors from the table in minutes.
    if (!repo->mirror()->WaitReady(std::chrono::minutes(10))) state.SkipWithError("copy not ready");
    held = static_cast<double>(repo->mirror()->MemoryBytes());
    grown = static_cast<double>(rss_anon() - before);
  }
  state.counters["copy_bytes_ratio"] = held / raw;
  state.counters["rss_anon_ratio"] = grown / raw;
}

void BM_BruteForceScan(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("no AVX2/FMA");
    return;
  }
  Store& s = store(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(7);
  auto q = random_vector(rng);
  for (auto _ : state) {
    auto best = brute_force(s, q, 10);
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * kDim * 4);
}

// The store's Search and the scan, alternated, median of each over the
// runs; the answer must be the scan's (ids) and the table's (ids and
// distances, checked once: the table's own scan takes seconds at 1,000,000).
void BM_KNNAgainstScan(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("no AVX2/FMA");
    return;
  }
  Store& s = store(static_cast<size_t>(state.range(0)));
  std::mt19937 rng(8);
  auto ms_of = [](auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> store_ms, scan_ms;
  bool table_checked = false;
  auto answered = s.repo->mirror()->Answered();
  for (auto _ : state) {
    auto q = random_vector(rng);
    Result<std::vector<vec::Hit>> hits = fail("not run");
    std::vector<std::pair<float, size_t>> want;
    store_ms.push_back(ms_of([&] { hits = s.repo->Search(s.ctx, q, 10); }));
    scan_ms.push_back(ms_of([&] { want = brute_force(s, q, 10); }));
    if (!hits || hits->size() != want.size()) {
      state.SkipWithError("no answer from the store");
      return;
    }
    for (size_t i = 0; i < want.size(); ++i)
      if ((*hits)[i].chunk_id != "chk_" + std::to_string(want[i].second))
        state.SkipWithError("store and scan disagree");
    if (!table_checked) {
      table_checked = true;
      auto table = s.table_knn(q, 10);
      for (size_t i = 0; i < hits->size(); ++i)
        if (i >= table.size() || (*hits)[i].chunk_id != table[i].chunk_id || (*hits)[i].distance != table[i].distance)
          state.SkipWithError("store and table disagree");
    }
  }
  if (s.repo->mirror()->Answered() - answered < static_cast<std::uint64_t>(state.iterations()))
    state.SkipWithError("the copy did not answer");
  state.counters["store_ms"] = velmora_bench::median(store_ms);
  state.counters["scan_ms"] = velmora_bench::median(scan_ms);
  state.counters["ratio"] = velmora_bench::median(store_ms) / std::max(1e-9, velmora_bench::median(scan_ms));
}

// Batches of 1000 new vectors into a table that grows as it goes.
void BM_UpsertBatch(benchmark::State& state) {
  TempDir dir;
  auto pool = db::Open(dir.path + "/kb.db").value();
  auto repo = std::make_shared<vec::Repo>(pool, 1536);
  CancellationToken ctx;
  if (!repo->RecreateTable(ctx, kDim)) std::abort();
  std::mt19937 rng(1);
  std::vector<std::vector<float>> vecs;
  for (size_t i = 0; i < kBatch; ++i) vecs.push_back(random_vector(rng));
  size_t next = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < kBatch; ++i) ids.push_back("chk_" + std::to_string(next++));
    if (!repo->UpsertBatch(ctx, ids, vecs)) state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// Re-upserting ids that are already stored (the delete finds a row each time).
void BM_UpsertBatchReplace(benchmark::State& state) {
  Store& s = store(10000);
  std::mt19937 rng(2);
  std::vector<std::vector<float>> vecs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kBatch; ++i) {
    vecs.push_back(random_vector(rng));
    ids.push_back("chk_" + std::to_string(i * 7));
  }
  for (auto _ : state)
    if (!s.repo->UpsertBatch(s.ctx, ids, vecs)) state.SkipWithError("upsert failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

}  // namespace

BENCHMARK(BM_StoreKNN)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableKNN)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KNNAgainstScan)->Arg(100000)->Arg(1000000)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyMemory)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BruteForceScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertBatch)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpsertBatchReplace)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
