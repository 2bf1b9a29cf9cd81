// Supervision of both services: from the start of supervision until both
// have reported ready (backend stand-in and the real velmora_kb), and the
// orderly stop of both.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bench_home.hpp"
#include "shell/platform/headless.hpp"
#include "shell/sidecars/kb_process.hpp"
#include "shell/sidecars/process.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "shell/state/app_state.hpp"

namespace fs = std::filesystem;
using namespace velmora::shell;

namespace {

using Home = BenchHome;

// There is no time limit, so cond must become true at some point. The 200 microsecond poll adds
// about that much to a measured time at worst.
void wait_until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_StartBothUntilReady_ThenStop(benchmark::State& st) {
  Home home;
  platform::HeadlessApp app;
  auto state = std::make_shared<AppState>();
  app.manage(state);
  std::atomic<int> ready{0};
  // The payload is matched as text. A kb event counts when it contains "ready":true, a daemon
  // event when it does not contain "port":null, so the notice of a port being cleared is not
  // counted.
  app.subscribe([&](std::string_view name, const std::string& payload) {
    if ((name == "kb:state-changed" && payload.find("\"ready\":true") != std::string::npos) ||
        (name == "daemon:state-changed" && payload.find("\"port\":null") == std::string::npos))
      ++ready;
  });
  std::string backend = *ensure_sidecars(app, kBackend);
  double stop_total = 0;
  for (auto _ : st) {
    // Clears what the previous round counted, including events sent during its stop.
    ready = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Both starts run at once, so a round costs about the slower service and not the sum. The
    // joins only show that the start calls have returned; readiness is awaited after them.
    std::thread b([&] { start_backend(app, backend); });
    std::thread k([&] { start_kb(app); });
    b.join();
    k.join();
    wait_until([&] { return ready >= 2; });
    // The stop is kept out of the round's own time and measured by hand from t1 to t2, then
    // reported as the mean stop_ms.
    st.PauseTiming();
    auto t1 = std::chrono::steady_clock::now();
    stop_backend_process(*state);
    stop_kb_process(*state);
    auto t2 = std::chrono::steady_clock::now();
    stop_total += std::chrono::duration<double, std::milli>(t2 - t1).count();
    (void)t0;
    st.ResumeTiming();
  }
  st.counters["stop_ms"] = benchmark::Counter(stop_total / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_StartBothUntilReady_ThenStop)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
