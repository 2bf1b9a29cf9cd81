// The backend's event streams through the shell, against a bare libcurl
// reader of the same stream in the same run:
//  - throughput: a flood of heartbeats with 200-byte data through the event
//    listener to the page channel (sse:event), and of "progress" events
//    through a publish stream (publish:event);
//  - latency: events paced one per millisecond, from the stand-in's
//    CLOCK_MONOTONIC stamp to the page channel, p50 and p99.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_home.hpp"
#include "shell/platform/headless.hpp"
#include "shell/sidecars/process.hpp"
#include "shell/sidecars/publish_stream.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "shell/sidecars/sse_listener.hpp"
#include "shell/state/app_state.hpp"

using namespace velmora::shell;
using Json = nlohmann::json;

namespace {

constexpr int kFlood = 100000;
constexpr int kPaced = 2000;
// Flood rounds, each a bare and a shell reading; the medians are reported,
// since other work on the machine moves single runs.
constexpr int kRounds = 5;

long long mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The stamp "t" of a flood event's data in `text`.
long long stamp_in(std::string_view text) {
  auto at = text.find("\"t\":");
  if (at == std::string_view::npos) return 0;
  return std::strtoll(text.data() + at + 4, nullptr, 10);
}

// What one reader saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int events = 0;
  int expect = 0;
  long long first_ns = 0, last_ns = 0;
  std::vector<long long> latency_ns;

  void reset(int n) {
    std::lock_guard g(mu);
    events = 0;
    expect = n;
    first_ns = last_ns = 0;
    latency_ns.clear();
    latency_ns.reserve(static_cast<std::size_t>(n));
  }
  // Returns true once every expected event has arrived.
  bool add(long long stamp) {
    long long now = mono_ns();
    std::lock_guard g(mu);
    if (events == 0) first_ns = now;
    last_ns = now;
    latency_ns.push_back(now - stamp);
    if (++events == expect) cv.notify_all();
    return events >= expect;
  }
  void wait() {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(120), [&] { return events >= expect; });
  }
  double rate() const { return last_ns > first_ns ? events * 1e9 / static_cast<double>(last_ns - first_ns) : 0; }
  double percentile_us(double p) {
    if (latency_ns.empty()) return 0;
    std::sort(latency_ns.begin(), latency_ns.end());
    return latency_ns[std::min(latency_ns.size() - 1, static_cast<std::size_t>(p * latency_ns.size()))] / 1000.0;
  }
};

// The bare reader: libcurl, blocks cut at two line feeds, the stamp read.
struct Bare {
  Seen& seen;
  std::string buf;
  std::size_t scan = 0;
};

size_t bare_write(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Bare*>(user);
  b->buf.append(data, size * n);
  std::size_t start = 0;
  for (;;) {
    auto at = b->buf.find("\n\n", std::max(start, b->scan));
    if (at == std::string::npos) break;
    if (b->seen.add(stamp_in(std::string_view(b->buf).substr(start, at - start)))) return 0;  // all in: stop
    start = at + 2;
  }
  b->buf.erase(0, start);
  b->scan = b->buf.empty() ? 0 : b->buf.size() - 1;
  return size * n;
}

void bare_read(const std::string& url, const std::string& token, bool post, Seen& seen) {
  Bare b{seen, {}, 0};
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/Json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (post)
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     R"({"headless":true,"syncDraft":false,"closeBrowser":true,"postAccounts":[]})");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &bare_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
  curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

Json flood(const std::string& event, int n) {
  return {{"pieces", {{{"flood", n}, {"event", event}, {"size", 200}, {"batch", 32}}}}, {"end", "hold"}};
}
Json paced(const std::string& event, int n) {
  return {{"pieces", {{{"flood", n}, {"event", event}, {"size", 200}, {"batch", 1}, {"every_ms", 1}}}},
          {"end", "hold"}};
}

// A temporary home with the stand-in installed and started under supervision.
struct Rig {
  Rig() {
    // Bare and shell readers take turns: the flood rounds, then paced, paced.
    Json listen = Json::array(), publish = Json::array();
    for (int i = 0; i < 2 * kRounds; ++i) {
      listen.push_back(flood("heartbeat", kFlood));
      publish.push_back(flood("progress", kFlood));
    }
    for (int i = 0; i < 2; ++i) {
      listen.push_back(paced("heartbeat", kPaced));
      publish.push_back(paced("progress", kPaced));
    }
    Json script = {{"token", "bench-token"}, {"listen", listen}, {"publish", publish}};
    ::setenv("FAKE_BACKEND_SCRIPT", script.dump().c_str(), 1);
    app.manage(state);
    app.subscribe([this](std::string_view name, const std::string& payload) {
      if (name == "sse:event" || name == "publish:event") shell_seen.add(stamp_in(payload));
    });
    loop = std::thread([this] { app.run(nullptr); });
    start_backend(app, *ensure_sidecars(app, kBackend));
    while (!state->backend.get().port) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port = *state->backend.get().port;
  }
  ~Rig() {
    (void)state->publishes.close();
    if (auto t = state->sse_listener.take()) t->cancel();
    while (state->stream_tasks.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_backend_process(*state);
    app.exit(0);
    loop.join();
    ::unsetenv("FAKE_BACKEND_SCRIPT");
  }

  // One listener connection read to its n-th event, then ended.
  void shell_listen(int n) {
    shell_seen.reset(n);
    start_sse_listener(app);
    shell_seen.wait();
    if (auto t = state->sse_listener.take()) t->cancel();
    while (state->stream_tasks.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void shell_publish(int n) {
    shell_seen.reset(n);
    auto started = state->publishes.start(QueuedPublish{"bench", "article", 1, {}, "bench-token", port});
    launch_publish(app, std::move(*started.run));
    shell_seen.wait();
    state->publishes.cancel("bench");
    while (state->stream_tasks.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void bare(bool post, int n) {
    bare_seen.reset(n);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + (post ? "/sse/article/1" : "/sse/listen");
    bare_read(url, "bench-token", post, bare_seen);
  }

  BenchHome home;
  platform::HeadlessApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::thread loop;
  std::uint16_t port = 0;
  Seen shell_seen, bare_seen;
};

Rig*& rig_slot() {
  static Rig* r = nullptr;
  return r;
}
Rig& rig() {
  if (!rig_slot()) rig_slot() = new Rig();
  return *rig_slot();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of a bare and a shell reading of the same flood.
template <class Bare, class Shell>
void flood_rounds(benchmark::State& st, Bare bare, Shell shell) {
  auto& r = rig();
  std::vector<double> shell_rates, bare_rates, ratios;
  for (auto _ : st) {
    for (int i = 0; i < kRounds; ++i) {
      bare();
      shell();
      bare_rates.push_back(r.bare_seen.rate());
      shell_rates.push_back(r.shell_seen.rate());
      ratios.push_back(shell_rates.back() / std::max(1.0, bare_rates.back()));
    }
  }
  st.counters["events_per_s"] = median(shell_rates);
  st.counters["bare_events_per_s"] = median(bare_rates);
  st.counters["ratio"] = median(ratios);
  st.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
}

void report_latency(benchmark::State& st, Seen& shell, Seen& bare) {
  {
    double s50 = shell.percentile_us(0.5), s99 = shell.percentile_us(0.99);
    double b50 = bare.percentile_us(0.5), b99 = bare.percentile_us(0.99);
    st.counters["p50_us"] = s50;
    st.counters["p99_us"] = s99;
    st.counters["bare_p50_us"] = b50;
    st.counters["bare_p99_us"] = b99;
    st.counters["p50_x"] = b50 > 0 ? s50 / b50 : 0;
    st.counters["p99_x"] = b99 > 0 ? s99 / b99 : 0;
  }
}

void BM_ListenerFlood(benchmark::State& st) {
  flood_rounds(
      st, [] { rig().bare(false, kFlood); }, [] { rig().shell_listen(kFlood); });
}

void BM_PublishFlood(benchmark::State& st) {
  flood_rounds(
      st, [] { rig().bare(true, kFlood); }, [] { rig().shell_publish(kFlood); });
}

void BM_ListenerLatency(benchmark::State& st) {
  auto& r = rig();
  for (auto _ : st) {
    r.bare(false, kPaced);
    r.shell_listen(kPaced);
  }
  report_latency(st, r.shell_seen, r.bare_seen);
}

void BM_PublishLatency(benchmark::State& st) {
  auto& r = rig();
  for (auto _ : st) {
    r.bare(true, kPaced);
    r.shell_publish(kPaced);
  }
  report_latency(st, r.shell_seen, r.bare_seen);
}

// Each stand-in plan serves one connection: one iteration each, in this order.
BENCHMARK(BM_ListenerFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenerLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  delete rig_slot();  // stops the stand-in
  benchmark::Shutdown();
  return 0;
}
