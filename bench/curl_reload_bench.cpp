// What unloading libcurl between uses costs the next request: a loopback
// request made after the library was unloaded (loaded again, with
// curl_global_init, before it goes out) beside the same request while a
// lease keeps the library loaded.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "ratios.hpp"
#include "velmora/common/curl_api.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

struct Server {
  httplib::Server s;
  int port = 0;
  std::thread t;
  Server() {
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // Binding comes before the thread starts, so the port is already known when listening begins.
    port = s.bind_to_any_port("127.0.0.1");
    t = std::thread([this] { s.listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    // Makes listen_after_bind return; without it the join would wait forever.
    s.stop();
    t.join();
  }
};

Server& server() {
  static Server s;
  return s;
}

// Searches the process's own memory map for the library's name, so it sees the real mapping
// whatever curl_api reports.
bool curl_mapped() {
  std::ifstream in("/proc/self/maps");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find("libcurl") != std::string::npos;
}

HttpRequest hello() {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server().port) + "/hello";
  return req;
}

void BM_RequestAfterUnload(benchmark::State& state) {
  HttpRequest req = hello();
  curl_api::set_unload_delays({0ms, 0ms});
  for (auto _ : state) {
    // The wait for the mapping to go is left untimed; without it a request could find the library
    // still loaded and measure the other case.
    state.PauseTiming();
    while (curl_mapped()) std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
    auto r = http_request(req);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  // Default delays go back in, so the zero ones don't carry over into the next benchmark.
  curl_api::set_unload_delays({});
}

void BM_RequestWhileLoaded(benchmark::State& state) {
  HttpRequest req = hello();
  // Taken before the loop, which keeps loading out of the timing, and held until the function
  // returns.
  auto lease = curl_api::get();
  if (!lease) return state.SkipWithError(lease.error().c_str());
  for (auto _ : state) {
    auto r = http_request(req);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}

// Five repetitions of 40 iterations make 200 timed requests, and real time includes waiting for
// the server thread.
BENCHMARK(BM_RequestAfterUnload)->Unit(benchmark::kMicrosecond)->Repetitions(5)->Iterations(40)->UseRealTime();
BENCHMARK(BM_RequestWhileLoaded)->Unit(benchmark::kMicrosecond)->Repetitions(5)->Iterations(40)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return velmora_bench::run_with_ratios(argc, argv, {{"BM_RequestAfterUnload", "BM_RequestWhileLoaded"}});
}
