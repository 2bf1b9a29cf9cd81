// Generation streams through the real velmora_kb against the provider
// stand-in, each figure beside the stand-in's own stream read directly in
// the same run: added latency per piece (with a relay that only copies
// bytes as its floor), pieces per second without gaps,
// the time to the first event with a keyed configuration (with the share
// spent opening the sealed keys), and the road from a new connection to a
// route's answer beside a bare listener answering the same request.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "fakes/fake_provider.hpp"
#include "support/kb_service.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/sse_reader.hpp"
#include "support/temp_home.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

constexpr const char* kMasterKey = "bench-master-Key-42";

// One service with one keyed configuration aimed at the stand-in, shared
// by every benchmark of the run.
struct Rig {
  TempHome home;
  FakeProvider fake;
  std::unique_ptr<KbService> kb;

  Rig() {
    fake.embed_dim = 1536;
    kb = std::make_unique<KbService>();
    kb->call("POST", "/api/v1/config/master-key", json{{"key", kMasterKey}}.dump());
    configure();
  }
  // Adds a keyed configuration (and makes it the active one).
  void configure() {
    kb->call("POST", "/api/v1/config/llm",
             json{{"provider", "openai"},
                  {"api_key", "sk-bench-key-0123456789"},
                  {"base_url", fake.base()},
                  {"model", "gpt-4o"},
                  {"embed_model", "text-embedding-3-small"},
                  {"embed_dim", 1536}}
                 .dump());
  }
  static Rig& get() {
    static Rig rig;
    return rig;
  }
};

long long stamp_of(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (...) {
    return -1;
  }
}

// The stand-in's own stream, read as a client reads it from `port` (the
// stand-in's, or a relay's before it); `on_piece` gets each delta's text.
void read_direct(int port, const std::function<void(const std::string&)>& on_piece) {
  httplib::Client cli("127.0.0.1", port);
  SseReader reader;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"x"}]})";
  req.content_receiver = [&](const char* d, size_t n, uint64_t, uint64_t) {
    for (auto& ev : reader.feed(std::string_view(d, n))) {
      if (ev.data == "[DONE]") continue;
      auto j = json::parse(ev.data, nullptr, false);
      if (j.is_object()) on_piece(j["choices"][0]["delta"].value("content", ""));
    }
    return true;
  };
  httplib::Response res;
  httplib::Error err;
  cli.send(req, res, err);
}

void read_service(Rig& rig, const std::function<void(const std::string&)>& on_piece) {
  PostStream(rig.kb->port(), rig.kb->token(), "/api/v1/generate/title/stream", json{{"content", "文章"}}.dump(),
             [&](const SseEvent& ev) {
               if (ev.name.empty()) on_piece(ev.data);
               return true;
             });
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One thread that accepts connections on a loopback port one after another,
// hands each to `serve` and closes it after.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = listen_on_loopback(port_);
    if (fd_ < 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackAcceptor() {
    stop_ = true;
    RawExchange(port_, "");  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!stop_) serve_(c);
      ::close(c);
    }
  }
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A relay that does nothing but pass bytes on: for each connection it opens
// its own to `target` and copies whatever either side sends to the other
// (poll, recv, send) until one of them closes. Its figures are the floor of
// any relay with a thread that waits for the provider: the second hop over
// loopback and the waking of that thread.
void relay_bytes(int client, int target) {
  int up = connect_to(target);
  if (up < 0) return;
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[16384];
  for (bool open = true; open;) {
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }
  }
  ::close(up);
}

// Latency of each piece from its send time until the client has it: read
// directly, through the service, and through the bare relay (the floor of
// a relay, `floor_p50_ratio` and `floor_p99_ratio` against the direct side).
void BM_StreamRelayLatencyPerPiece(benchmark::State& st) {
  Rig& rig = Rig::get();
  rig.fake.on("POST", "/v1/chat/completions", rig.fake.Stamped(200, std::chrono::microseconds(2000)));
  LoopbackAcceptor bare([target = rig.fake.port()](int c) { relay_bytes(c, target); });
  std::vector<double> direct, relay, floor;
  auto collect = [](std::vector<double>& into) {
    return [&into](const std::string& piece) {
      long long sent = stamp_of(piece);
      if (sent > 0) into.push_back(static_cast<double>(FakeProvider::NowMicros() - sent));
    };
  };
  for (auto _ : st) {
    read_direct(rig.fake.port(), collect(direct));
    read_service(rig, collect(relay));
    read_direct(bare.port(), collect(floor));
  }
  st.counters["direct_p50_us"] = percentile(direct, 0.5);
  st.counters["direct_p99_us"] = percentile(direct, 0.99);
  st.counters["relay_p50_us"] = percentile(relay, 0.5);
  st.counters["relay_p99_us"] = percentile(relay, 0.99);
  st.counters["p50_ratio"] = percentile(relay, 0.5) / std::max(1.0, percentile(direct, 0.5));
  st.counters["p99_ratio"] = percentile(relay, 0.99) / std::max(1.0, percentile(direct, 0.99));
  st.counters["floor_p50_ratio"] = percentile(floor, 0.5) / std::max(1.0, percentile(direct, 0.5));
  st.counters["floor_p99_ratio"] = percentile(floor, 0.99) / std::max(1.0, percentile(direct, 0.99));
  st.counters["pieces"] = static_cast<double>(relay.size());
}
BENCHMARK(BM_StreamRelayLatencyPerPiece)->Unit(benchmark::kMillisecond)->Iterations(5);

// Pieces per second with no gap between them, from the first piece to the
// last (the set-up of a request, key opening included, is the figure of
// BM_TimeToFirstEvent).
void BM_StreamRelayThroughput(benchmark::State& st) {
  Rig& rig = Rig::get();
  const int pieces = 5000;
  rig.fake.on("POST", "/v1/chat/completions", rig.fake.Stamped(pieces, std::chrono::microseconds(0)));
  using Clock = std::chrono::steady_clock;
  double direct_s = 0, relay_s = 0;
  long long direct_n = 0, relay_n = 0;
  // Adds the pieces after the first and the time they took.
  auto measure = [](const std::function<void(const std::function<void(const std::string&)>&)>& read, double& secs,
                    long long& count) {
    long long n = 0;
    Clock::time_point first, last;
    read([&](const std::string&) {
      last = Clock::now();
      if (n++ == 0) first = last;
    });
    if (n > 1) {
      secs += std::chrono::duration<double>(last - first).count();
      count += n - 1;
    }
  };
  for (auto _ : st) {
    measure([&](const auto& on) { read_direct(rig.fake.port(), on); }, direct_s, direct_n);
    measure([&](const auto& on) { read_service(rig, on); }, relay_s, relay_n);
  }
  double direct_rate = static_cast<double>(direct_n) / direct_s, relay_rate = static_cast<double>(relay_n) / relay_s;
  st.counters["direct_pieces_per_s"] = direct_rate;
  st.counters["relay_pieces_per_s"] = relay_rate;
  st.counters["rate_ratio"] = relay_rate / direct_rate;
}
BENCHMARK(BM_StreamRelayThroughput)->Unit(benchmark::kMillisecond)->Iterations(5);

// From sending the request to the first event, directly and through the
// service. The service keeps the newest configuration opened; the first
// request after a change of the configurations opens its sealed keys again
// (one key derivation each), which `cold_first_ms` shows.
void BM_TimeToFirstEvent(benchmark::State& st) {
  Rig& rig = Rig::get();
  rig.fake.on("POST", "/v1/chat/completions", rig.fake.Stamped(1, std::chrono::microseconds(0)));
  auto first_ms = [](const std::function<void(const std::function<void(const std::string&)>&)>& read) {
    auto t0 = std::chrono::steady_clock::now();
    double ms = -1;
    read([&](const std::string&) {
      if (ms < 0) ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
    return ms;
  };
  std::vector<double> direct, relay;
  for (auto _ : st) {
    direct.push_back(first_ms([&](const auto& on) { read_direct(rig.fake.port(), on); }));
    relay.push_back(first_ms([&](const auto& on) { read_service(rig, on); }));
  }
  // A new configuration drops the opened one: the next request opens keys.
  std::vector<double> cold;
  for (int i = 0; i < 3; ++i) {
    rig.configure();
    cold.push_back(first_ms([&](const auto& on) { read_service(rig, on); }));
  }
  double d = percentile(direct, 0.5), r = percentile(relay, 0.5), c = percentile(cold, 0.5);
  st.counters["direct_first_ms"] = d;
  st.counters["relay_first_ms"] = r;
  st.counters["ratio"] = r / std::max(1e-3, d);
  st.counters["cold_first_ms"] = c;
  st.counters["cold_key_share"] = c > 0 ? std::max(0.0, c - r) / c : 0;
}
BENCHMARK(BM_TimeToFirstEvent)->Unit(benchmark::kMillisecond)->Iterations(30);

// Reads a request header and answers it with a fixed empty answer: the
// floor of a connection's road to a route.
void answer_bare(int c) {
  // The service's answer to /ping has no body either.
  static const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  [[maybe_unused]] auto w = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// From opening a connection to the whole answer of GET /ping (Connection:
// close), through the service and from the bare listener.
void BM_RoadToRoute(benchmark::State& st) {
  Rig& rig = Rig::get();
  LoopbackAcceptor bare(answer_bare);
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto us = [&](int port) {
    auto t0 = std::chrono::steady_clock::now();
    std::string answer = RawExchange(port, ping);
    if (StatusOf(answer) != 200) st.SkipWithError("no answer");
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> direct, road;
  for (auto _ : st) {
    direct.push_back(us(bare.port()));
    road.push_back(us(rig.kb->port()));
  }
  double d = percentile(direct, 0.5), r = percentile(road, 0.5);
  st.counters["bare_us"] = d;
  st.counters["service_us"] = r;
  st.counters["ratio"] = r / std::max(1.0, d);
  st.counters["service_p99_us"] = percentile(road, 0.99);
}
BENCHMARK(BM_RoadToRoute)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
