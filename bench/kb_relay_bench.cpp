// Latency of one piece of a generation stream, from the moment the provider
// stand-in writes it to the moment the page's kb:generate:delta is emitted,
// beside a direct reader of the same route (libcurl, no relay) in the same
// run. The stand-in writes the next piece only when the last one has
// arrived, so each iteration times exactly one piece.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "shell/platform/headless.hpp"
#include "shell/sidecars/kb_relay.hpp"
#include "velmora/common/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class PieceServer {
 public:
  PieceServer() {
    srv_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock l(mu_);
        for (;;) {
          cv_.wait(l, [&] { return want_ > sent_ || stop_; });
          if (stop_) break;
          ++sent_;
          std::string piece = "data: piece " + std::to_string(sent_) + "\\n of the answer\n\n";
          sent_at_ = Clock::now();
          l.unlock();
          bool ok = sink.write(piece.data(), piece.size());
          l.lock();
          if (!ok) return false;
        }
        std::string done = "event: done\ndata: ok\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PieceServer() {
    finish();
    srv_.stop();
    thread_.join();
  }
  // Asks for the next piece and waits until the reader has it; the time
  // from its write to its arrival.
  double next_piece_seconds() {
    std::unique_lock l(mu_);
    ++want_;
    cv_.notify_all();
    cv_.wait(l, [&] { return received_ >= want_; });
    return std::chrono::duration<double>(received_at_ - sent_at_).count();
  }
  void arrived() {
    auto now = Clock::now();
    std::lock_guard l(mu_);
    ++received_;
    received_at_ = now;
    cv_.notify_all();
  }
  void finish() {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard l(mu_);
    want_ = sent_ = received_ = 0;
    stop_ = false;
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  long want_ = 0, sent_ = 0, received_ = 0;
  bool stop_ = false;
  Clock::time_point sent_at_, received_at_;
};

void BM_RelayToDeltaEvent(benchmark::State& state) {
  PieceServer srv;
  velmora::shell::platform::HeadlessApp app;
  app.subscribe([&](std::string_view event, const std::string&) {
    if (event == "kb:generate:delta") srv.arrived();
  });
  std::thread relay([&] {
    velmora::shell::stream_kb_generation(app, srv.port(), "token", "/api/v1/generate/title/stream",
                                         R"({"content":"x"})", "00000000-0000-4000-8000-000000000000");
  });
  for (auto _ : state) state.SetIterationTime(srv.next_piece_seconds());
  srv.finish();
  relay.join();
}

void BM_DirectReaderOfTheRoute(benchmark::State& state) {
  PieceServer srv;
  std::thread reader([&] {
    velmora::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/v1/generate/title/stream";
    req.headers = {{"Authorization", "token"}, {"Content-Type", "application/json"}};
    req.body = R"({"content":"x"})";
    std::string buf;
    req.on_body = [&](std::string_view piece) {
      buf.append(piece);
      std::size_t sep;
      while ((sep = buf.find("\n\n")) != std::string::npos) {
        bool data = buf.starts_with("data: ");
        buf.erase(0, sep + 2);
        if (data) srv.arrived();
      }
      return true;
    };
    (void)velmora::http_request(req);
  });
  for (auto _ : state) state.SetIterationTime(srv.next_piece_seconds());
  srv.finish();
  reader.join();
}

BENCHMARK(BM_RelayToDeltaEvent)->UseManualTime()->Iterations(5000)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectReaderOfTheRoute)->UseManualTime()->Iterations(5000)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
