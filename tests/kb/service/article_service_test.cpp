// Articles through the real velmora_kb: the documentation of this machine
// imported, refused again, searched, rebuilt and searched after a restart;
// and imports cut short by SIGKILL at random moments.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "internal/db/db.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/vec/repo.hpp"
#include "kb/document/corpus.hpp"
#include "support/kb_service.hpp"
#include "support/temp_home.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Runs the real service against an embedding provider faked inside the test process, so the vector
// of any text can be foreseen and every embedding request counted. A wrapper starts the service
// and sets its master key, and a helper then stores the provider's address and rebuilds the index
// at this dimension. One test case sends real documentation files through import, refusal, search,
// rebuild and restart. The other kills the service while threads import, then opens its database
// directly to compare articles, chunks and vectors.
constexpr int kDim = 8;

// The stand-in embeds like the offline provider (a vector of the text), after
// an optional delay, and counts its embedding requests.
void content_embeddings(FakeProvider& p, std::atomic<int>& requests, std::function<int()> delay_ms = nullptr) {
  // The counter is captured by reference and raised on the provider's threads while the test reads
  // it, hence the atomic; the delay function is kept as a copy.
  p.on("POST", "/v1/embeddings", [&requests, delay_ms](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms()));
    auto j = json::parse(req.body, nullptr, false);
    json data = json::array();
    // A body that does not parse, or has no input array, gets an empty data list with status 200.
    // Each vector carries the place of its text: two texts give indexes 0 and 1.
    if (j.is_object() && j["input"].is_array())
      for (size_t i = 0; i < j["input"].size(); ++i)
        data.push_back(
            {{"index", i}, {"embedding", kb::embedding::mockVector(j["input"][i].get<std::string>(), kDim)}});
    FakeProvider::Json(200, {{"object", "list"}, {"data", data}})(req, res);
  });
}

// A running service past its master-key gate. The key is posted at every construction, after a
// restart too, because a new process starts without one. The checks are EXPECTs, since gtest's
// ASSERT cannot be used in a constructor.
class Service {
 public:
  explicit Service(bool seed) : kb_(std::make_unique<KbService>(seed)) {
    EXPECT_TRUE(kb_->ready()) << kb_->report().dump();
    EXPECT_EQ(call("POST", "/api/v1/config/master-key", R"({"key":"corpus-master-key"})")["code"], 200);
  }
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = kb_->call(method, path, body);
    return a.json();
  }
  // For the index rebuild, whose answer is a stream searched as text rather than parsed.
  std::string raw(const std::string& method, const std::string& path, const std::string& body = "") {
    return kb_->call(method, path, body).body;
  }
  KbService& kb() { return *kb_; }

 private:
  std::unique_ptr<KbService> kb_;
};

// The configuration must be stored before the rebuild, which reads the dimension from it. A failed
// ASSERT leaves only this helper, not the calling test.
void keyed_config(Service& s, const FakeProvider& p) {
  json cfg{{"provider", "openai"}, {"model", "gpt"},       {"api_key", "sk-corpus-0000"},
           {"base_url", p.base()}, {"embed_model", "emb"}, {"embed_dim", kDim}};
  ASSERT_EQ(s.call("POST", "/api/v1/config/llm", cfg.dump())["code"], 200);
  // The index takes the configuration's dimension.
  ASSERT_NE(s.raw("POST", "/api/v1/system/rebuild-indexes", "{}").find("\"complete\""), std::string::npos);
}

std::string content_type_of(const std::filesystem::path& p) { return p.extension() == ".md" ? "markdown" : "html"; }

// The corpus is shared out over a few test cases, which run side by side.
constexpr size_t kShards = 4;

// Deals the files out in turn: of ten files, shard 1 takes numbers 1, 5 and 9. The shards together
// cover each file once only if the listing has the same order in every test case.
std::vector<std::filesystem::path> corpus_files(size_t shard) {
  auto md = corpus::files("/usr/share/doc", ".md", 100000);
  auto html = corpus::files("/usr/share/doc", ".html", 100000);
  md.insert(md.end(), html.begin(), html.end());
  std::vector<std::filesystem::path> mine;
  for (size_t i = shard; i < md.size(); i += kShards) mine.push_back(md[i]);
  return mine;
}

class DocumentationCorpus : public ::testing::TestWithParam<size_t> {};

TEST_P(DocumentationCorpus, ImportsSearchesRebuildsAndRestarts) {
  auto files = corpus_files(GetParam());
  ASSERT_FALSE(files.empty()) << "scripts/setup installs the documentation packages";
  TempHome home;
  FakeProvider provider;
  std::atomic<int> requests{0};
  content_embeddings(provider, requests);
  auto s = std::make_unique<Service>(true);
  keyed_config(*s, provider);
  std::string kb = s->call("POST", "/api/v1/knowledge-bases", R"({"name":"docs"})")["data"]["id"];
  const std::string arts = "/api/v1/knowledge-bases/" + kb + "/articles";

  std::set<std::string> seen;  // the same bytes may ship in two packages
  std::vector<std::string> done;
  for (const auto& f : files) {
    std::string text = corpus::slurp(f);
    json body{{"content", text}, {"content_type", content_type_of(f)}, {"title", f.filename().string()}};
    // Documentation may hold bytes that are not UTF-8. A plain dump throws on them, while replace
    // writes U+FFFD in their place.
    auto a = s->call("POST", arts, body.dump(-1, ' ', false, json::error_handler_t::replace));
    // An empty file counts as blank too, since nothing is found in it. Blank files are sorted out
    // before the insert below, so they never enter the set of seen texts.
    bool blank = text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (blank) {
      EXPECT_EQ(a["code"], 400) << f;
    } else if (!seen.insert(text).second) {
      EXPECT_EQ(a["code"], 425) << f;
    } else {
      ASSERT_EQ(a["code"], 200) << f << ": " << a.dump().substr(0, 300);
      EXPECT_EQ(a["data"]["status"], "done") << f;
      done.push_back(a["data"]["id"]);
    }
  }
  ASSERT_FALSE(done.empty());
  json stats = s->call("GET", "/api/v1/system/index-stats")["data"];
  EXPECT_EQ(stats["index_incomplete"], false) << stats;
  EXPECT_EQ(stats["done_articles"], done.size());

  // The same bytes again: refused, no chunk, no embedding request.
  const int before = requests;
  for (const auto& f : files) {
    std::string text = corpus::slurp(f);
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
    // The title is left out this time, so the refusal has to rest on the content alone.
    json body{{"content", text}, {"content_type", content_type_of(f)}};
    EXPECT_EQ(s->call("POST", arts, body.dump(-1, ' ', false, json::error_handler_t::replace))["code"], 425) << f;
  }
  // An unchanged counter shows that a duplicate is refused before its text goes to the provider.
  EXPECT_EQ(requests, before);
  EXPECT_EQ(s->call("GET", "/api/v1/system/index-stats")["data"]["total_chunks"], stats["total_chunks"]);

  // A chunk's own text finds that text first.
  std::vector<std::string> probes;
  // Takes between 25 and 49 articles once there are 25 or more: 60 articles give step 2 and 30
  // probes. With fewer, the max keeps the step at 1, where a step of 0 would never end.
  for (size_t i = 0; i < done.size(); i += std::max<size_t>(1, done.size() / 25)) {
    json chunks = s->call("GET", arts + "/" + done[i] + "/chunks")["data"];
    if (chunks.is_array() && !chunks.empty()) probes.push_back(chunks[chunks.size() / 2]["content"]);
  }
  // The service is a parameter because the restart below replaces it; the probes stay the same
  // throughout.
  auto search_all = [&](Service& svc, const std::string& when) {
    for (const auto& p : probes) {
      json r = svc.call("POST", "/api/v1/knowledge-bases/" + kb + "/search", json{{"query", p}, {"top_k", 3}}.dump());
      ASSERT_EQ(r["code"], 200) << when << r.dump().substr(0, 200);
      ASSERT_FALSE(r["data"].empty()) << when;
      EXPECT_EQ(r["data"][0]["content"], p) << when;
      // The query is the chunk's own text, so both have the same vector and the distance is
      // exactly zero, with no tolerance needed.
      EXPECT_EQ(r["data"][0]["distance"], 0.0) << when;
    }
  };
  search_all(*s, "after import");

  std::string stream = s->raw("POST", "/api/v1/system/rebuild-indexes", "{}");
  EXPECT_NE(stream.find("成功重建 " + std::to_string(stats["total_chunks"].get<long>()) + " 个分块的向量索引"),
            std::string::npos)
      << stream.substr(stream.size() > 300 ? stream.size() - 300 : 0);
  search_all(*s, "after rebuild");

  // The old process has to end before the next one opens the same data directory.
  EXPECT_EQ(s->kb().stop(), 0);
  s = std::make_unique<Service>(true);  // a fresh port: the old one may linger
  search_all(*s, "after restart");
  EXPECT_EQ(s->call("GET", "/api/v1/system/index-stats")["data"]["actual_chunks"], stats["total_chunks"]);
}

INSTANTIATE_TEST_SUITE_P(Shards, DocumentationCorpus, ::testing::Range<size_t>(0, kShards));

// Meant for queries that give one row with a number in its first column.
std::int64_t count(kb::db::Pool& pool, const std::string& sql) {
  auto c = pool.acquire();
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->step());
  return st->integer(0);
}

TEST(ArticleService, SigkillDuringImportsLeavesNothingHalfDone) {
  TempHome home;
  FakeProvider provider;
  std::atomic<int> requests{0};
  std::mt19937 rng(20261226);
  // The provider's threads and the test thread draw from one generator, which is not safe to share
  // without a lock.
  std::mutex rng_mu;
  content_embeddings(provider, requests, [&] {
    std::lock_guard lock(rng_mu);
    return static_cast<int>(rng() % 80);
  });
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string t;
    // Lengths run from 60 words (i = 0) to 149 (i = 89) and start over at i = 90. The article
    // number in every pair of words keeps all texts different.
    for (int w = 0; w < 60 + i % 90; ++w) t += "article" + std::to_string(i) + " word" + std::to_string(w) + " ";
    texts.push_back(t);
  }
  std::string kb;
  {
    Service s(true);
    // The rounds below never send this configuration again; they rely on what this first run
    // stored.
    keyed_config(s, provider);
    kb = s.call("POST", "/api/v1/knowledge-bases", R"({"name":"killed"})")["data"]["id"];
  }
  const std::string arts = "/api/v1/knowledge-bases/" + kb + "/articles";
  const std::string db_path = home.data_dir() + "/kb.db";
  // Goes on across the rounds and wraps after 200, so a late import may repeat a text that is
  // already stored.
  std::atomic<size_t> next{0};
  for (int round = 0; round < 4; ++round) {
    Service s(true);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&] {
        while (!stop) {
          size_t i = next++ % texts.size();
          // The answer is ignored, because the process may die in the middle of any request.
          s.call("POST", arts, json{{"content", texts[i]}, {"chunk_size", 200}, {"chunk_overlap", 20}}.dump());
        }
      });
    int wait_ms;
    {
      std::lock_guard lock(rng_mu);
      wait_ms = 300 + static_cast<int>(rng() % 900);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    // The writers are stopped only after the process is dead, so the kill lands while they are
    // still sending. They are joined before the service and the flag they refer to go out of
    // scope.
    s.kb().child().signal(SIGKILL);
    s.kb().child().wait();
    stop = true;
    for (auto& t : writers) t.join();
  }

  // Restarted: interrupted imports are "failed", nothing is half-stored.
  Service s(true);
  // Opened only after the restarted service is ready, so the counts below see the database as its
  // start-up left it.
  auto pool = kb::db::Open(db_path).value();
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM articles WHERE status = 'processing'"), 0);
  EXPECT_EQ(count(*pool,
                  "SELECT COUNT(*) FROM articles a WHERE a.status = 'done' AND "
                  "(SELECT COUNT(*) FROM article_chunks c WHERE c.article_id = a.id) <> "
                  "(SELECT COUNT(*) FROM article_chunks c JOIN vec_chunks v ON v.chunk_id = c.id "
                  "WHERE c.article_id = a.id)"),
            0);
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM vec_chunks WHERE chunk_id NOT IN (SELECT id FROM article_chunks)"), 0);
  // An article with no chunks would pass the comparison above as 0 = 0, so it is looked for
  // separately.
  EXPECT_EQ(count(*pool,
                  "SELECT COUNT(*) FROM articles a WHERE a.status = 'done' AND NOT EXISTS "
                  "(SELECT 1 FROM article_chunks c WHERE c.article_id = a.id)"),
            0);
  json stats = s.call("GET", "/api/v1/system/index-stats")["data"];
  EXPECT_EQ(stats["index_incomplete"], false) << stats;

  // Every text imports now, or is already there.
  for (const auto& t : texts) {
    json a = s.call("POST", arts, json{{"content", t}, {"chunk_size", 200}, {"chunk_overlap", 20}}.dump());
    EXPECT_TRUE(a["code"] == 200 || a["code"] == 425) << a.dump().substr(0, 200);
  }
  // Exactly one finished article for each text: a lost import or a double one would change the
  // sum.
  EXPECT_EQ(count(*pool, "SELECT COUNT(*) FROM articles WHERE status = 'done'"), std::int64_t(texts.size()));

  // The copy of the vectors, loaded from what the killed processes left, answers as the table does.
  auto vecs = std::make_shared<kb::vec::Repo>(pool, kDim);
  // The copy may still be loading, so the searches wait for it, up to 30 seconds.
  ASSERT_TRUE(vecs->mirror() && vecs->mirror()->WaitReady(std::chrono::seconds(30)));
  CancellationToken ctx;
  for (size_t i = 0; i < texts.size(); i += 37) {
    auto q = kb::embedding::mockVector("word5 " + texts[i].substr(0, 40), kDim);
    auto got = vecs->Search(ctx, q, 10).value();
    auto c = pool->acquire();
    auto st = (*c)->prepare(
        "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = 10 ORDER BY distance");
    // The length is in bytes: 8 floats of 4 bytes make 32.
    st->bind_blob(1, q.data(), q.size() * 4);
    size_t j = 0;
    while (*st->step()) {
      // Stops the test before an index past the end of the answer; the check after the loop
      // catches an answer that is too long.
      ASSERT_LT(j, got.size());
      EXPECT_EQ(got[j].chunk_id, st->text(0));
      EXPECT_EQ(got[j].distance, st->real(1));
      ++j;
    }
    EXPECT_EQ(j, got.size());
  }
}

}  // namespace
