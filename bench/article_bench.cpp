// Articles through the service's HTTP routes, in process: import of the
// documentation of this machine beside the same rows written by bare
// prepared statements with the same commits per article (medians and their
// ratio in one line); the peak and kept memory of one large article per MB
// of article, beside the article's own size; and the search
// route with a keyed configuration beside the offline provider plus the
// provider stand-in's own answer time.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "internal/api/api.hpp"
#include "internal/bootstrap/http_server.hpp"
#include "internal/db/db.hpp"
#include "internal/document/document.hpp"
#include "internal/embedding/embedding.hpp"
#include "ratios.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/random.hpp"

namespace {

using namespace velmora;
using namespace velmora::kb;
using json = nlohmann::json;

struct Doc {
  std::string text, type;
};

// Markdown and HTML under /usr/share/doc, at most `limit_bytes` in all.
const std::vector<Doc>& corpus() {
  static std::vector<Doc> docs = [] {
    std::vector<Doc> out;
    size_t total = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      auto ext = it->path().extension();
      if ((ext == ".md" || ext == ".html") && it->is_regular_file(ec)) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find_first_not_of(" \t\r\n") == std::string::npos || total > (24u << 20)) continue;
      total += text.size();
      out.push_back({std::move(text), p.extension() == ".md" ? "markdown" : "html"});
    }
    return out;
  }();
  return docs;
}

size_t corpus_bytes() {
  size_t n = 0;
  for (const auto& d : corpus()) n += d.text.size();
  return n;
}

struct Server {
  std::string home;
  std::shared_ptr<db::Pool> pool;
  // The service's own server, so that the connection layer is measured too.
  bootstrap::HttpServer server_frame;
  httplib::Server& http = server_frame.server();
  std::unique_ptr<api::Api> api;
  CancellationToken ctx;
  int port = 0;
  std::thread thread;
  test::FakeProvider provider;
  std::string token = "bench-token-0123456789";

  Server() {
    std::string t = (std::filesystem::temp_directory_path() / "article_bench.XXXXXX").string();
    home = mkdtemp(t.data());
    setenv("HOME", home.c_str(), 1);
    std::filesystem::create_directories(home + "/.Velmora");
    pool = db::Open(home + "/.Velmora/kb.db").value();
    api = std::make_unique<api::Api>(http, pool, token, ctx);
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stand-in embeds as the offline provider does, so that both
    // configurations search with the same vectors.
    provider.on("POST", "/v1/embeddings", [](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body, nullptr, false);
      json data = json::array();
      if (j.is_object() && j["input"].is_array())
        for (size_t i = 0; i < j["input"].size(); ++i)
          data.push_back({{"index", i}, {"embedding", embedding::mockVector(j["input"][i].get<std::string>(), 1536)}});
      test::FakeProvider::Json(200, {{"object", "list"}, {"data", data}})(req, res);
    });
    if (call("POST", "/api/v1/config/master-key", R"({"key":"bench-master-key"})")["code"] != 200) std::abort();
  }
  ~Server() {
    http.stop();
    thread.join();
    std::filesystem::remove_all(home);
  }
  // The answer's text; empty when there is none.
  std::string call_raw(const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.timeout = std::chrono::seconds(300);
    req.headers.emplace_back("Authorization", token);
    req.headers.emplace_back("Content-Type", "application/json");
    auto res = http_request(req);
    if (!res) return {};
    return std::move(res->body);
  }
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    return json::parse(call_raw(method, path, body), nullptr, false);
  }
  std::string new_kb() { return call("POST", "/api/v1/knowledge-bases", R"({"name":"b"})")["data"]["id"]; }
  void mock_config() {
    call("POST", "/api/v1/config/llm", R"({"provider":"mock","model":"m","embed_model":"e","embed_dim":1536})");
  }
  void keyed_config() {
    json cfg{{"provider", "openai"},        {"model", "gpt"},       {"api_key", "sk-bench-0000000"},
             {"base_url", provider.base()}, {"embed_model", "emb"}, {"embed_dim", 1536}};
    if (call("POST", "/api/v1/config/llm", cfg.dump())["code"] != 200) std::abort();
  }
};

Server& server() {
  static Server s;
  return s;
}

// The rows of every document, ready to write.
struct Rows {
  document::Document doc;
  std::vector<document::Chunk> chunks;
  std::vector<embedding::Vector> vecs;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The import bodies of the corpus, encoded once: the client's encoding is
// not the route's work, as the rows of the bare side are made beforehand.
const std::vector<std::string>& import_bodies() {
  static std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const auto& d : corpus())
      out.push_back(
          json{{"content", d.text}, {"content_type", d.type}}.dump(-1, ' ', false, json::error_handler_t::replace));
    return out;
  }();
  return bodies;
}

// Every document of the corpus through the article route, mock embedder.
// The answer's code is read from the envelope's head ({"code":200,...}),
// without parsing the article it carries.
double import_route(Server& s) {
  const auto& bodies = import_bodies();
  std::string path = "/api/v1/knowledge-bases/" + s.new_kb() + "/articles";
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& body : bodies) {
    std::string a = s.call_raw("POST", path, body);
    if (a.rfind("{\"code\":200,", 0) != 0 && a.rfind("{\"code\":425,", 0) != 0) std::abort();
  }
  return seconds_since(t0);
}

// The same rows by bare prepared statements, with the commits an import
// makes: the article with its chunks, then the vectors with the status (an
// article without chunks is written "done" in its first commit).
double bare_statements(db::Conn& c, const std::vector<Rows>& rows) {
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& r : rows) {
    std::string id = "art_" + uuid_v4();
    std::string ts = format_db_time(Timestamp::now());
    c.exec("BEGIN IMMEDIATE");
    auto a = c.prepare(
                  "INSERT INTO articles (id, knowledge_base_id, title, content, content_type, word_count,"
                  " content_hash, status, tags, created_at, updated_at)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?)")
                 .value();
    a.bind(1, id)
        .bind(2, "kb_bare")
        .bind(3, r.doc.title)
        .bind(4, r.doc.body)
        .bind(5, r.doc.content_type)
        .bind(6, r.doc.word_count)
        .bind(7, r.doc.content_hash)
        .bind(8, r.chunks.empty() ? "done" : "processing")
        .bind(9, ts)
        .bind(10, ts);
    a.exec();
    std::vector<std::string> ids;
    auto ch = c.prepare(
                   "INSERT INTO article_chunks (id, article_id, content, chunk_index, token_count, created_at)"
                   " VALUES (?, ?, ?, ?, ?, ?)")
                  .value();
    for (const auto& k : r.chunks) {
      ids.push_back("chk_" + uuid_v4());
      ch.reset();
      ch.bind(1, ids.back()).bind(2, id).bind(3, k.content).bind(4, k.index).bind(5, k.token_count).bind(6, ts);
      ch.exec();
    }
    c.exec("COMMIT");
    if (r.chunks.empty()) continue;
    c.exec("BEGIN IMMEDIATE");
    auto del = c.prepare("DELETE FROM vec_chunks WHERE chunk_id = ?").value();
    auto ins = c.prepare("INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)").value();
    for (size_t i = 0; i < ids.size(); ++i) {
      del.reset();
      del.bind(1, ids[i]);
      del.exec();
      ins.reset();
      ins.bind(1, ids[i]).bind_blob(2, r.vecs[i].data(), r.vecs[i].size() * sizeof(float));
      ins.exec();
    }
    auto up = c.prepare("UPDATE articles SET status = 'done', updated_at = ? WHERE id = ?").value();
    up.bind(1, format_db_time(Timestamp::now())).bind(2, id);
    up.exec();
    c.exec("COMMIT");
  }
  return seconds_since(t0);
}

// Both sides in turns; the medians and their ratio in one line.
void BM_ImportRouteVersusBareStatements(benchmark::State& state) {
  Server& s = server();
  s.mock_config();
  // The rows the route writes: of the content its body carries (the encoding
  // replaces bytes that are not UTF-8), and none for a content met before,
  // which the route answers as a duplicate.
  std::vector<Rows> rows;
  std::set<std::string> hashes;
  for (const auto& body : import_bodies()) {
    auto j = json::parse(body);
    auto doc = document::Parse(j["content"].get<std::string>(), j["content_type"].get<std::string>(), "");
    if (!doc || !hashes.insert(doc->content_hash).second) continue;
    Rows r;
    r.doc = *doc;
    r.chunks = document::Split(r.doc.body, {});
    for (const auto& c : r.chunks) r.vecs.push_back(embedding::mockVector(c.content, 1536));
    rows.push_back(std::move(r));
  }
  // A database of its own: these rows bypass the vector store.
  std::string dir = s.home + "/bare";
  std::filesystem::create_directories(dir);
  auto pool = db::Open(dir + "/kb.db").value();
  auto c = pool->acquire().value();
  c->exec("INSERT INTO knowledge_bases (id, name) VALUES ('kb_bare', 'bare')");
  std::vector<double> route, bare;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      route.push_back(import_route(s));
      bare.push_back(bare_statements(*c, rows));
    }
  }
  double mb = double(corpus_bytes()) / (1 << 20);
  double r = velmora_bench::median(route), b = velmora_bench::median(bare);
  std::printf(
      "import of %.1f MB (median of %zu): route %.1f ms (%.1f MB/s), bare statements %.1f ms (%.1f MB/s), "
      "ratio %.2fx\n",
      mb, route.size(), r * 1e3, mb / r, b * 1e3, mb / b, r / b);
  state.counters["route_ms"] = r * 1e3;
  state.counters["bare_ms"] = b * 1e3;
  state.counters["ratio"] = r / b;
}

// MB of a /proc/self/status line ("VmRSS:", "VmHWM:", "RssAnon:").
double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  return 0;
}

// An embeddings service that answers as the offline provider does and keeps
// nothing of what it was sent (the provider stand-in keeps every request).
// It runs in this process, so its own parse and answer of each request count
// in the figures of the keyed configuration.
struct EmbeddingsStandIn {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  EmbeddingsStandIn() {
    http.Post("/v1/embeddings", [](const httplib::Request& req, httplib::Response& res) {
      auto j = json::parse(req.body, nullptr, false);
      json data = json::array();
      if (j.is_object() && j["input"].is_array())
        for (size_t i = 0; i < j["input"].size(); ++i)
          data.push_back({{"index", i}, {"embedding", embedding::mockVector(j["input"][i].get<std::string>(), 1536)}});
      res.set_content(json{{"object", "list"}, {"data", data}}.dump(), "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EmbeddingsStandIn() {
    http.stop();
    thread.join();
  }
};

enum Shape { Words, OneWord };
enum Provider { Offline, Keyed };

// One large text article through the route: the peak and what stays
// resident afterwards (all of it, and the anonymous part without the
// database's mapped pages), each beside the article's size. The benchmark
// process holds the client's copy of the body as well as the service.
// Arguments: MB of article, its shape (many words, or one word without a
// space), the provider (offline, or keyed over HTTP to a stand-in).
void BM_LargeArticleMemory(benchmark::State& state) {
  Server& s = server();
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  const auto provider = static_cast<Provider>(state.range(2));
  std::unique_ptr<EmbeddingsStandIn> stand_in;
  if (provider == Keyed) {
    stand_in = std::make_unique<EmbeddingsStandIn>();
    json cfg{
        {"provider", "openai"},          {"model", "gpt"},
        {"api_key", "sk-bench-0000000"}, {"base_url", "http://127.0.0.1:" + std::to_string(stand_in->port) + "/v1"},
        {"embed_model", "emb"},          {"embed_dim", 1536}};
    if (s.call("POST", "/api/v1/config/llm", cfg.dump())["code"] != 200) std::abort();
  } else {
    s.mock_config();
  }
  std::string words;
  if (shape == OneWord) {
    words.assign(mb << 20, 'w');
  } else {
    words.reserve(mb << 20);
    for (std::size_t i = 0; words.size() < (mb << 20); ++i) words += "word" + std::to_string(i % 9973) + " ";
  }
  std::string body = json{{"content", words}, {"content_type", "text"}}.dump();
  words.clear();
  words.shrink_to_fit();
  for (auto _ : state) {
    std::string path = "/api/v1/knowledge-bases/" + s.new_kb() + "/articles";
    double before = status_mb("VmRSS:"), anon_before = status_mb("RssAnon:");
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(s.port) + path;
    req.body = body;
    req.timeout = std::chrono::seconds(600);
    req.headers.emplace_back("Authorization", s.token);
    std::string failure;
    bool ok = [&] {
      auto res = http_request(req);
      if (!res) return failure = res.error().message, false;
      if (res->body.find("\"code\":200") != std::string::npos) return true;
      failure = res->body.substr(0, 300);
      return false;
    }();
    double peak = status_mb("VmHWM:"), after = status_mb("VmRSS:"), anon_after = status_mb("RssAnon:");
    std::printf(
        "article %zu MB (%s, %s): %s; rss before %.0f MB, peak %.0f MB (+%.1f MB per article MB), resident after "
        "%.0f MB (+%.1f MB per article MB), anonymous +%.1f MB per article MB\n",
        mb, shape == OneWord ? "one word" : "words", provider == Keyed ? "keyed" : "offline",
        ok ? "imported" : ("import failed: " + failure).c_str(), before, peak, (peak - before) / double(mb), after,
        (after - before) / double(mb), (anon_after - anon_before) / double(mb));
    if (!ok) state.SkipWithError("import failed");
    state.counters["peak_per_article_mb"] = (peak - before) / double(mb);
    state.counters["kept_per_article_mb"] = (after - before) / double(mb);
    state.counters["kept_anon_per_article_mb"] = (anon_after - anon_before) / double(mb);
  }
  if (provider == Keyed) s.mock_config();
}

const std::string& search_kb() {
  static std::string kb = [] {
    Server& s = server();
    s.mock_config();
    std::string kb = s.new_kb();
    size_t n = 0;
    for (const auto& d : corpus()) {
      if (++n > 60) break;
      s.call("POST", "/api/v1/knowledge-bases/" + kb + "/articles",
             json{{"content", d.text}, {"content_type", d.type}}.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return kb;
  }();
  return kb;
}

void search_route(benchmark::State& state) {
  Server& s = server();
  std::string path = "/api/v1/knowledge-bases/" + search_kb() + "/search";
  for (auto _ : state) {
    auto a = s.call("POST", path, R"({"query":"how to configure the library","top_k":5})");
    if (a["code"] != 200) state.SkipWithError("search failed");
  }
}

void BM_SearchRouteKeyed(benchmark::State& state) {
  search_kb();
  server().keyed_config();
  size_t before = server().provider.requests_to("/v1/embeddings").size();
  search_route(state);
  state.counters["provider_requests_per_search"] = double(server().provider.requests_to("/v1/embeddings").size() -
                                                          before) /
                                                   double(state.iterations());
}

void BM_SearchRouteMock(benchmark::State& state) {
  search_kb();
  server().mock_config();
  search_route(state);
}

// The stand-in's own answer to one embedding request.
void BM_ProviderAnswer(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    HttpRequest req;
    req.method = "POST";
    req.url = s.provider.base() + "/embeddings";
    req.body = R"({"model":"emb","input":["how to configure the library"]})";
    req.headers.emplace_back("Content-Type", "application/json");
    auto res = http_request(req);
    if (!res || res->status != 200) state.SkipWithError("stand-in failed");
  }
}

// The newest keyed configuration, opened afresh and through the cache.
void BM_LatestOpened(benchmark::State& state) {
  Server& s = server();
  s.keyed_config();
  llm::Repo repo(s.pool);
  for (auto _ : state)
    if (!repo.Latest()) state.SkipWithError("latest failed");
}

void BM_LatestCached(benchmark::State& state) {
  Server& s = server();
  s.keyed_config();
  llm::Repo repo(s.pool);
  llm::ConfigCache cache(repo, s.pool);
  for (auto _ : state)
    if (!cache.Latest()) state.SkipWithError("latest failed");
}

}  // namespace

BENCHMARK(BM_LatestOpened)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatestCached)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRouteVersusBareStatements)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeArticleMemory)
    ->Args({20, Words, Offline})
    ->Args({20, OneWord, Offline})
    ->Args({4, Words, Keyed})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRouteKeyed)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRouteMock)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProviderAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
