// Sealing and opening one API key: dominated by the Argon2id derivation.
#include <benchmark/benchmark.h>

#include "pkg/cryptic/cryptic.hpp"

using namespace velmora::kb;

static void BM_SealKey(benchmark::State& state) {
  for (auto _ : state) {
    auto s = cryptic::Encrypt("sk-0123456789abcdef0123456789abcdef", std::string_view("master"));
    benchmark::DoNotOptimize(s);
  }
}
// Wall-clock time sets the iteration count and the reported figure, so work on other threads would
// count too.
BENCHMARK(BM_SealKey)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_OpenKey(benchmark::State& state) {
  // Sealed once, ahead of the timed loop, so that only Decrypt is measured; each iteration opens
  // the same ciphertext with the same salt and nonce.
  auto s = cryptic::Encrypt("sk-0123456789abcdef0123456789abcdef", std::string_view("master"));
  for (auto _ : state) {
    auto p = cryptic::Decrypt(s->ciphertext, s->salt, s->nonce, std::string_view("master"));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_OpenKey)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
