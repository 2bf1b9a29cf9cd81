// Provider clients: the streamed chat client's cost per answer piece against
// the in-process stand-in, and the embedding cache's hit path.
#include <benchmark/benchmark.h>

#include <ctime>

#include "../tests/fakes/fake_provider.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/llm/chat.hpp"

using namespace velmora::kb;
using velmora::test::FakeProvider;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One streamed answer of `pieces` events, all in one write so that the
// figure is the client's parsing and dispatch, not the stand-in's pacing.
void BM_StreamedChatPieces(benchmark::State& state) {
  const int pieces = static_cast<int>(state.range(0));
  FakeProvider fake;
  std::string body;
  for (int i = 0; i < pieces; ++i) body += FakeProvider::Delta("tok" + std::to_string(i % 10) + " ");
  body += "data: [DONE]\n\n";
  fake.on("POST", "/v1/chat/completions", FakeProvider::Raw(200, body, "text/event-stream"));
  llm::Config cfg;
  cfg.provider = "openai";
  cfg.model = "bench";
  cfg.api_key = "sk-bench";
  cfg.base_url = fake.base();
  auto chat = std::move(*llm::NewChat(&cfg));
  llm::CompletionRequest req;
  req.messages = {{"user", "go"}};
  std::int64_t total = 0;
  double cpu0 = cpu_seconds();
  for (auto _ : state) {
    std::int64_t n = 0;
    auto s = chat->Stream(velmora::CancellationToken(), req, [&n](const llm::StreamChunk& c) -> Status {
      if (!c.done) ++n;
      return {};
    });
    if (!s || n != pieces) state.SkipWithError("stream failed");
    total += n;
  }
  double cpu = cpu_seconds() - cpu0;  // client and stand-in threads together
  state.SetItemsProcessed(total);
  state.counters["pieces/s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["cpu_us/piece"] = total ? cpu * 1e6 / double(total) : 0;
}
BENCHMARK(BM_StreamedChatPieces)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbeddingCacheHit(benchmark::State& state) {
  llm::Config cfg;
  cfg.provider = "mock";
  cfg.embed_dim = state.range(0);
  auto client = std::move(*embedding::New(&cfg));
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back("chunk text number " + std::to_string(i) + std::string(400, 'x'));
  auto ctx = velmora::CancellationToken();
  (void)client->EmbedBatch(ctx, texts);
  size_t i = 0;
  for (auto _ : state) {
    auto v = client->Embed(ctx, texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(v);
  }
  state.counters["lookups/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbeddingCacheHit)->Arg(1536)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
