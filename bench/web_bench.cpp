// Feeds and web pages: one fetch of a 200-item feed through the real
// velmora_kb beside the same items imported one by one through the article
// route (mock embeddings), and the fetch, sniff and decode of an 8 MiB GBK
// page beside a bare GET of the same bytes through the curl wrapper.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/knowledge/fetcher.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/process.hpp"

using nlohmann::json;
using namespace velmora;

namespace {

// The feed's length and the article loop both use this count, so the two import benchmarks report
// comparable items per second.
constexpr int kItems = 200;

// Numbers its 40 sentences i * 100 + k, so no two items share one: item 3 holds 300 to 339 and
// comes to 1849 bytes.
std::string item_text(int i) {
  std::string t = "条目 " + std::to_string(i) + " ";
  for (int k = 0; k < 40; ++k) t += "feed entry text that goes on for a while " + std::to_string(i * 100 + k) + ". ";
  return t;
}

// The handlers capture `this` and read the two page strings from the server thread, so a Site must
// stay in place and its strings unchanged while the server runs.
struct Site {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string feed;
  std::string gbk_page;

  Site() {
    feed = "<rss><channel><title>bench</title>";
    for (int i = 0; i < kItems; ++i)
      feed += "<item><guid>g" + std::to_string(i) + "</guid><title>t" + std::to_string(i) + "</title><description>" +
              item_text(i) + "</description></item>";
    feed += "</channel></rss>";
    // 8 MiB of GBK text declared by a meta element.
    gbk_page = "<html><head><meta charset=\"gbk\"></head><body><pre>";
    // One line is 26 bytes: six two-byte GBK characters, 13 bytes of ASCII and the newline. It
    // becomes 32 bytes in UTF-8, where each of those characters takes three.
    const std::string line = "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7 hello world \xD6\xD0\xCE\xC4\n";
    while (gbk_page.size() + line.size() < kb::knowledge::kMaxPageBytes - 32) gbk_page += line;
    // The loop stops below kMaxPageBytes - 32 and these tags add 20 bytes, so the finished page
    // stays under the limit.
    gbk_page += "</pre></body></html>";
    server.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(feed, "application/rss+xml");
    });
    server.Get("/gbk",
               [this](const httplib::Request&, httplib::Response& res) { res.set_content(gbk_page, "text/html"); });
    // Binding comes before the thread starts, so the port the system picked is already known when
    // url() is first called.
    port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server stops, hence its own thread. The constructor then
    // polls is_running(), so no request is made before the server is up.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    // Stopping first makes the listening call return; otherwise the join would wait forever.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port) + p; }
};

// The real service under a throwaway HOME, master key posted, mock
// embeddings configured.
struct Service {
  std::string home;
  std::optional<Process> proc;
  int port = 0;
  std::string token;

  Service() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/velmora-web-bench-XXXXXX";
    home = mkdtemp(tmpl);
    SpawnOptions opts;
    opts.program = std::string(VELMORA_BIN_DIR) + "/velmora_kb";
    opts.env_add = {{"HOME", home}};
    opts.pipe_stderr = false;
    auto p = Process::spawn(opts);
    if (!p) throw std::runtime_error("spawn velmora_kb: " + p.error().message);
    proc.emplace(std::move(*p));
    LineReader lines(std::move(*proc->take_stdout()));
    // The service's first line of output is a JSON object with its port and token, so waiting for
    // it also waits for startup. Without a line the "{}" fallback leaves port 0 and an empty
    // token.
    auto line = lines.next();
    json report = json::parse(line && *line ? **line : "{}", nullptr, false);
    port = report.value("port", 0);
    token = report.value("auth", "");
    call("POST", "/api/v1/config/master-key", R"({"key":"bench-master-key"})");
    json cfg = call("POST", "/api/v1/config/llm", R"({"provider":"mock","model":"m","embed_model":"e"})");
    // Activation needs the id from the configuration's reply and is left out when that reply
    // carries no data object.
    if (cfg.contains("data") && cfg["data"].is_object())
      call("POST", "/api/v1/config/llm/" + cfg["data"].value("id", "") + "/activate", "{}");
  }
  // The process is ended before its HOME is removed, so that it does not write there during the
  // deletion.
  ~Service() {
    if (proc) {
      (void)proc->terminate();
      (void)proc->wait_for(std::chrono::seconds(30));
    }
    std::error_code ec;
    // With `ec`, a file system error is ignored instead of being thrown out of the destructor.
    std::filesystem::remove_all(home, ec);
  }
  // A failed transfer gives a null value and a body that is not JSON a discarded one. The HTTP
  // status is not looked at; the benchmarks check the `code` field of the body.
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
    auto res = http_request(req);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  std::string new_base() { return call("POST", "/api/v1/knowledge-bases", R"({"name":"b"})")["data"].value("id", ""); }
};

// Site and Service are built at first use, so a run filtered to the page benchmarks never starts
// velmora_kb.
Site& site() {
  static Site s;
  return s;
}
Service& service() {
  static Service s;
  return s;
}

// Each pass gets a new base and feed while the clock is stopped; only the single fetch request, in
// which the service imports the items, is timed.
void BM_FeedFetch200Items(benchmark::State& state) {
  Service& svc = service();
  for (auto _ : state) {
    state.PauseTiming();
    std::string kb = svc.new_base();
    json feed = svc.call("POST", "/api/v1/knowledge-bases/" + kb + "/feeds", json{{"url", site().url("/feed")}}.dump());
    std::string fid = feed["data"].value("id", "");
    state.ResumeTiming();
    json r = svc.call("POST", "/api/v1/knowledge-bases/" + kb + "/feeds/" + fid + "/fetch");
    // A partial import counts as a failure, so it cannot pass for a fast run.
    if (r.value("code", 0) != 200 || r["data"]["imported"].size() != kItems) state.SkipWithError("fetch failed");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// Sends 200 requests one after another, with the same titles and texts as the feed. Building each
// text and its JSON is part of the time.
void BM_ArticleRoute200Items(benchmark::State& state) {
  Service& svc = service();
  for (auto _ : state) {
    state.PauseTiming();
    std::string kb = svc.new_base();
    state.ResumeTiming();
    for (int i = 0; i < kItems; ++i) {
      json r = svc.call("POST", "/api/v1/knowledge-bases/" + kb + "/articles",
                        json{{"title", "t" + std::to_string(i)}, {"content", item_text(i)}}.dump());
      if (r.value("code", 0) != 200) state.SkipWithError("import failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_FetchSniffDecodeGBK8MiB(benchmark::State& state) {
  kb::knowledge::HTTPFetcher fetcher;
  std::string url = site().url("/gbk");
  for (auto _ : state) {
    auto page = fetcher.Fetch(CancellationToken(), url);
    if (!page) state.SkipWithError(page.error().text().c_str());
    benchmark::DoNotOptimize(page);
  }
  // Counts the GBK bytes served, not the decoded text, so the rate compares directly with
  // BM_BareGet8MiB.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(site().gbk_page.size()));
}

// The baseline: the same URL without sniffing or decoding, so the gap to the fetcher's time is the
// cost of its extra work.
void BM_BareGet8MiB(benchmark::State& state) {
  HttpRequest req;
  req.url = site().url("/gbk");
  for (auto _ : state) {
    auto res = http_request(req);
    if (!res) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(site().gbk_page.size()));
}

// A fixed count of 5 means 1000 imported items and keeps the library from adding passes, each with
// its untimed setup.
BENCHMARK(BM_FeedFetch200Items)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ArticleRoute200Items)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchSniffDecodeGBK8MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGet8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();
