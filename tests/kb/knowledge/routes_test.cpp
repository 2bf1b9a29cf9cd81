// The article, search and index routes through the real HTTP frame, with the
// offline "mock" provider or the provider stand-in for keyed configurations.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_provider.hpp"
#include "kb/llm/llm_fixture.hpp"

namespace velmora::test {
namespace {

using json = nlohmann::json;

class Routes : public ::testing::Test {
 protected:
  // Checks with EXPECT because gtest's fatal ASSERT needs a function returning void, and this one
  // hands back the new id.
  std::string create_kb(const std::string& name) {
    auto a = api_.post("/api/v1/knowledge-bases", {{"name", name}});
    EXPECT_EQ(a.code(), 200) << a.body;
    return a.data()["id"];
  }
  std::string arts(const std::string& kb) { return "/api/v1/knowledge-bases/" + kb + "/articles"; }
  // Takes a parsed JSON value, so bodies that are not well-formed JSON have to go through
  // api_.call as raw text instead.
  Answer import(const std::string& kb, const json& body) { return api_.post(arts(kb), body); }
  // The default 1536 equals the dimension a fresh index has, so articles can be imported straight
  // away. Another value makes the configuration disagree with the index until a rebuild.
  void mock_config(int embed_dim = 1536) {
    auto a = api_.post("/api/v1/config/llm",
                       {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}, {"embed_dim", embed_dim}});
    ASSERT_EQ(a.code(), 200) << a.body;
  }
  // Dimension 8 differs from the fresh index's 1536 on purpose: imports are refused until
  // rebuild() has recreated the table. The base URL leads to provider_, so a test can swap the
  // embeddings answer with provider_.on.
  void provider_config() {
    auto a = api_.post("/api/v1/config/llm", {{"provider", "openai"},
                                              {"model", "gpt"},
                                              {"api_key", "sk-test-000000"},
                                              {"base_url", provider_.base()},
                                              {"embed_model", "emb"},
                                              {"embed_dim", 8}});
    ASSERT_EQ(a.code(), 200) << a.body;
  }
  // Reads the database behind the server directly, to check rows that the routes do not show. The
  // query has to yield a row, as COUNT(*) does even on an empty table; the first column of that
  // row is the result.
  std::int64_t sql_count(const std::string& sql) {
    auto c = api_.pool()->acquire();
    auto st = (*c)->prepare(sql);
    EXPECT_TRUE(st && st->step());
    return st->integer(0);
  }
  // The data events of a rebuild stream.
  std::vector<json> rebuild(const std::string& body) {
    // The call returns when the stream has ended, so the events come back together. A test that
    // needs to look at a running rebuild must call this from another thread.
    auto a = api_.call("POST", "/api/v1/system/rebuild-indexes", body);
    std::vector<json> events;
    size_t pos = 0;
    while (pos < a.body.size()) {
      size_t end = a.body.find("\n\n", pos);
      EXPECT_NE(end, std::string::npos) << a.body;
      // Without this break a missing separator would loop: npos + 2 wraps to 1, and pos would jump
      // back to the start of the body.
      if (end == std::string::npos) break;
      std::string frame = a.body.substr(pos, end - pos);
      // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
      // The tests below use the same idiom for message prefixes.
      EXPECT_EQ(frame.rfind("data: ", 0), 0u) << frame;
      // Drops the six characters of "data: ". With exceptions turned off, malformed JSON becomes a
      // discarded value that fails the later comparisons instead of throwing here.
      events.push_back(json::parse(frame.substr(6), nullptr, false));
      pos = end + 2;
    }
    return events;
  }
  json stats() {
    auto a = api_.call("GET", "/api/v1/system/index-stats");
    EXPECT_EQ(a.code(), 200) << a.body;
    return a.data();
  }

  ApiServer api_;
  FakeProvider provider_;
};

// Follows one article from import to deletion. The mock configuration matches the fresh index, so
// the import answer already carries the final status.
TEST_F(Routes, ArticleLifecycle) {
  mock_config();
  std::string kb = create_kb("A"), other = create_kb("B");
  auto created = import(kb, {{"title", " T "}, {"content", "# Heading\n\nSome markdown body text."}});
  ASSERT_EQ(created.code(), 200) << created.body;
  const json& art = created.data();
  EXPECT_EQ(art["status"], "done");
  EXPECT_EQ(art["content_type"], "text");  // no type given: text, even for Markdown
  EXPECT_EQ(art["title"], " T ");
  EXPECT_FALSE(art.contains("tags"));
  const std::string id = art["id"];

  // Only the content decides about a duplicate: the title differs here and the import is still
  // refused. Comparing the whole JSON also pins that data is null.
  auto dup = import(kb, {{"content", "# Heading\n\nSome markdown body text."}, {"title", "other"}});
  EXPECT_EQ(dup.json, json({{"code", 425}, {"msg", "文章已存在（content_hash 重复）"}, {"data", nullptr}}));

  // The article is found by its id alone, whichever base the path names.
  auto got = api_.call("GET", arts(other) + "/" + id);
  EXPECT_EQ(got.data()["id"], id);
  auto status = api_.call("GET", arts(other) + "/" + id + "/status");
  EXPECT_EQ(status.data(), json({{"id", id}, {"status", "done"}}));
  auto chunks = api_.call("GET", arts(kb) + "/" + id + "/chunks");
  ASSERT_TRUE(chunks.data().is_array());
  EXPECT_EQ(chunks.data()[0]["article_id"], id);
  EXPECT_EQ(chunks.data()[0]["chunk_index"], 0);

  auto list = api_.call("GET", arts(kb) + "?size=5&current=1");
  EXPECT_EQ(list.data()["total"], 1);
  EXPECT_EQ(list.data()["list"][0]["id"], id);
  // An empty page has a null list, not an empty array, unlike search, which answers [] when
  // nothing matches.
  EXPECT_EQ(api_.call("GET", arts(other)).data(), json({{"total", 0}, {"list", nullptr}}));
  // Both values are 2^62, so an offset of (current - 1) * size does not fit into 64 bits. The
  // answer must still be an empty page with the true total of 1, not the first page or an error.
  auto far = api_.call("GET", arts(kb) + "?size=4611686018427387904&current=4611686018427387904");
  EXPECT_EQ(far.data(), json({{"total", 1}, {"list", nullptr}})) << far.body;

  // Deletes through the other base's path, which works for the same reason as the reads above.
  // Everything after this line checks what the deletion leaves behind.
  EXPECT_EQ(api_.call("DELETE", arts(other) + "/" + id).code(), 200);
  const json not_found{{"code", 404}, {"msg", "not found"}, {"data", nullptr}};
  for (const char* suffix : {"", "/status"}) EXPECT_EQ(api_.call("GET", arts(kb) + "/" + id + suffix).json, not_found);
  EXPECT_EQ(api_.call("DELETE", arts(kb) + "/" + id).json, not_found);
  // The chunk list does not look for the article first: a deleted one gives 200 with null data,
  // where the article and status routes give 404.
  EXPECT_EQ(api_.call("GET", arts(kb) + "/" + id + "/chunks").json,
            json({{"code", 200}, {"msg", "ok"}, {"data", nullptr}}));
  // Vectors sit in a table of their own, so the deletion has to clear them as well; a leftover
  // would still take up a place among the nearest neighbours.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM vec_chunks"), 0);
}

TEST_F(Routes, BadArticleInput) {
  mock_config();
  std::string kb = create_kb("A");
  const json bad{{"code", 400}, {"msg", "参数错误"}, {"data", nullptr}};
  // Missing body, wrong top-level type, cut-off JSON, blank content, wrongly typed content, a
  // wrongly typed optional field and absent content share one answer, so the caller cannot tell
  // them apart by message.
  for (const std::string body : {"", "[]", "{", R"({"content":"   "})", R"({"content":5})",
                                 R"({"content":"x","chunk_size":"big"})", R"({"title":"only"})"}) {
    EXPECT_EQ(api_.call("POST", arts(kb), body).json, bad) << body;
  }
  // These bodies pass the input check and fail in a later step. The message prefix names that
  // step, which is what distinguishes an unsupported type from a missing base.
  struct Case {
    std::string kb;
    json body;
    std::string msg_prefix;
  } cases[] = {
      {kb, {{"content", "x"}, {"content_type", "pdf"}}, "parse: "},
      {"kb_missing", {{"content", "x"}}, "insert article: "},
  };
  for (const auto& c : cases) {
    auto a = import(c.kb, c.body);
    EXPECT_EQ(a.code(), 500) << a.body;
    EXPECT_EQ(a.msg().rfind(c.msg_prefix, 0), 0u) << a.body;
  }
  // Invalid UTF-8, extreme chunk sizes and a long line: answered, stored whole.
  std::string line(1 << 20, 'a');
  const std::vector<std::string> bodies{
      "{\"content\":\"caf\xc3 \xff\xfe text\"}", json{{"content", "size zero text"}, {"chunk_size", 0}}.dump(),
      json{{"content", "size one text"}, {"chunk_size", 1}, {"chunk_overlap", 0}}.dump(),
      json{{"content", "size huge text"}, {"chunk_size", 1000000000}, {"chunk_overlap", 1000000000}}.dump(),
      json{{"content", line}, {"chunk_size", 1000000000}}.dump()};
  // Either code is acceptable here; the two counts below hold the real rule. The printed body is
  // cut to 300 characters because the last input is a megabyte long.
  for (const auto& raw : bodies) {
    auto a = api_.call("POST", arts(kb), raw);
    EXPECT_TRUE(a.code() == 200 || a.code() == 400) << a.body.substr(0, 300);
  }
  // Counts over the whole table, so it covers the refused imports above too: neither the pdf nor
  // the missing base may leave an article that is not done.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM articles WHERE status <> 'done'"), 0);
  // Finds chunks without a vector. Such chunks would be stored but could not be found by a search.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM article_chunks c WHERE NOT EXISTS "
                      "(SELECT 1 FROM vec_chunks v WHERE v.chunk_id = c.id)"),
            0);
  // import-url refuses a blank address before fetching anything.
  EXPECT_EQ(api_.post(arts(kb) + "/import-url", {{"url", " "}}).code(), 400);
}

TEST_F(Routes, EmbeddingFailureAnswers500AndTheArticleFails) {
  // The rebuild has to follow at once. With the index still at 1536 the import would fail on the
  // dimension check, and the embedding step under test would not be reached.
  provider_config();
  ASSERT_EQ(rebuild("{}").back()["type"], "complete");  // the index takes the provider's 8
  provider_.on("POST", "/v1/embeddings", FakeProvider::ErrorObject(500, "embedding backend down", "server_error"));
  std::string kb = create_kb("A");
  auto a = import(kb, {{"content", "text that cannot be embedded"}});
  EXPECT_EQ(a.code(), 500);
  EXPECT_EQ(a.msg().rfind("embed: ", 0), 0u) << a.body;
  // The failed import leaves its row in place, marked as failed, rather than removing it.
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM articles WHERE status = 'failed'"), 1);
  // The provider is back: the same content imports.
  provider_.on("POST", "/v1/embeddings", nullptr);
  // A failed article does not count as a duplicate of the same content. The total of 1 below shows
  // that the retry does not leave a second row beside the failed one.
  auto again = import(kb, {{"content", "text that cannot be embedded"}});
  EXPECT_EQ(again.code(), 200) << again.body;
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM articles"), 1);
}

TEST_F(Routes, SearchFindsTheBasesOwnChunks) {
  std::string kb = create_kb("A"), other = create_kb("B");
  const std::string search = "/api/v1/knowledge-bases/" + kb + "/search";
  // Has to run before mock_config, since it checks the answer given while no model is configured.
  EXPECT_EQ(api_.post(search, {{"query", "x"}}).json,
            json({{"code", 425}, {"msg", "未配置 LLM；请先 POST /api/v1/config/llm"}, {"data", nullptr}}));
  mock_config();
  auto a = import(kb, {{"content", "alpha beta gamma"}, {"content_type", "text"}});
  // The same text is accepted in a second base, so duplicates are judged per base. It also plants
  // a chunk exactly as near to the query as the one in kb.
  auto b = import(other, {{"content", "alpha beta gamma"}});
  ASSERT_EQ(a.code(), 200);
  ASSERT_EQ(b.code(), 200);
  ASSERT_EQ(import(kb, {{"content", "something else entirely"}}).code(), 200);

  // top_k 0 does not mean "no results"; the search falls back to a limit of its own.
  auto found = api_.post(search, {{"query", "alpha beta gamma"}, {"top_k", 0}});
  ASSERT_EQ(found.code(), 200) << found.body;
  ASSERT_GE(found.data().size(), 1u);
  const json& first = found.data()[0];
  EXPECT_EQ(first["article_id"], a.data()["id"]);
  // The mock embeds equal texts to equal vectors, so the distance is exactly zero and needs no
  // tolerance.
  EXPECT_EQ(first["distance"], 0.0);
  EXPECT_EQ(first["tags"], json::array());
  // The twin chunk in the other base also has distance 0, so nothing but the filter by base keeps
  // it out.
  for (const auto& hit : found.data()) EXPECT_NE(hit["article_id"], b.data()["id"]);

  // msg is a prefix. An oversized top_k is not clamped but fails in the query, and 2^62 must fail
  // the same way instead of wrapping to some small number.
  struct Case {
    json body;
    int code;
    std::string msg;
  } cases[] = {
      {{{"query", "  "}}, 400, "参数错误"},
      {{{"top_k", 3}}, 400, "参数错误"},
      {{{"query", "x"}, {"top_k", "many"}}, 400, "参数错误"},
      {{{"query", "x"}, {"top_k", 5000}}, 500, "knn query: "},
      {{{"query", "x"}, {"top_k", 4611686018427387904LL}}, 500, "knn query: "},
  };
  for (const auto& c : cases) {
    auto r = api_.post(search, c.body);
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_EQ(r.msg().rfind(c.msg, 0), 0u) << r.body;
  }
  // A positive threshold drops farther hits, and 1e-9 leaves room for practically exact matches
  // alone. No match is a success with an empty array.
  auto far = api_.post(search, {{"query", "unrelated words"}, {"threshold", 1e-9}});
  EXPECT_EQ(far.data(), json::array()) << far.body;

  // Saving a configuration does not touch the index, so the next search compares 768 with 1536 and
  // stops before the query.
  mock_config(768);  // the index is still 1536
  auto mismatch = api_.post(search, {{"query", "x"}});
  EXPECT_EQ(mismatch.code(), 500);
  EXPECT_EQ(mismatch.msg().rfind("ensure vec dim: ", 0), 0u) << mismatch.body;
}

TEST_F(Routes, IndexStatsOnAnEmptyDatabase) {
  // Keys in their order, as written.
  auto a = api_.call("GET", "/api/v1/system/index-stats");
  // Compares the raw text because parsed JSON objects compare equal in any key order. With no
  // configuration the configured dimension is 0 against 1536 in the index, so a rebuild is needed,
  // while 0 of 0 chunks is neither incomplete nor a division by zero.
  EXPECT_EQ(
      a.body,
      R"({"code":200,"msg":"ok","data":{"total_knowledge_bases":0,"total_articles":0,"done_articles":0,"total_chunks":0,)"
      R"("current_vec_dim":1536,"current_config_dim":0,"needs_rebuild":true,"rebuilding":false,)"
      R"("rebuild_current":0,"rebuild_total":0,"rebuild_message":"","index_incomplete":false,)"
      R"("expected_chunks":0,"actual_chunks":0,"completeness_percent":0.0}})");
}

// The stages build on one another: no configuration, an empty index, three articles, refused
// dimensions, and last a provider that fails. Moving one changes the counts the later ones expect.
TEST_F(Routes, RebuildStreamsProgressAndReembeds) {
  // A bad body is answered with a plain 400, before any stream begins. Note that an empty body is
  // bad while "{}" is fine. A missing configuration, in contrast, arrives as an error event.
  EXPECT_EQ(api_.call("POST", "/api/v1/system/rebuild-indexes", "").code(), 400);
  EXPECT_EQ(api_.call("POST", "/api/v1/system/rebuild-indexes", R"({"new_dim":"x"})").code(), 400);
  auto none = rebuild("{}");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(
      none[0],
      json({{"type", "error"}, {"current", 0}, {"total", 0}, {"message", "获取 LLM 配置失败：llm config not found"}}));

  provider_config();  // keyed, dimension 8
  std::string kb = create_kb("A");
  // Imports while the index is 1536 are refused by the dimension check.
  ASSERT_EQ(import(kb, {{"content", "first"}}).code(), 500);
  // new_dim 0 means the configured dimension, as leaving it out does. The article refused above is
  // not done, so the total stays 0.
  auto events = rebuild(R"({"new_dim":0})");
  ASSERT_EQ(events.size(), 2u);  // no done articles: the table is recreated, nothing re-embedded
  EXPECT_EQ(events[1],
            json({{"type", "complete"}, {"current", 0}, {"total", 0}, {"message", "成功重建 0 个分块的向量索引"}}));
  EXPECT_EQ(stats()["current_vec_dim"], 8);
  // "first" can be imported again because its earlier attempt failed. Each of these short texts
  // makes one chunk, which gives the 3 below.
  for (const char* text : {"first", "second text", "third text here"})
    ASSERT_EQ(import(kb, {{"content", text}}).code(), 200);
  EXPECT_EQ(stats()["actual_chunks"], 3);

  events = rebuild(R"({"new_dim":0})");
  // One opening event, one for each of the three articles, and the closing one.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0],
            json({{"type", "progress"}, {"current", 0}, {"total", 3}, {"message", "开始重建，共 3 篇文章"}}));
  // current counts the articles already finished and the message names the one in work, so j = 0
  // goes with "1/3".
  for (int j = 0; j < 3; ++j)
    EXPECT_EQ(events[1 + j], json({{"type", "progress"},
                                   {"current", j},
                                   {"total", 3},
                                   {"message", "正在处理第 " + std::to_string(j + 1) + "/3 篇文章"}}));
  EXPECT_EQ(events[4],
            json({{"type", "complete"}, {"current", 3}, {"total", 3}, {"message", "成功重建 3 个分块的向量索引"}}));
  json s = stats();
  EXPECT_EQ(s["actual_chunks"], 3);
  EXPECT_EQ(s["needs_rebuild"], false);
  EXPECT_EQ(s["completeness_percent"], 100.0);
  EXPECT_EQ(s["rebuilding"], false);
  EXPECT_EQ(s["rebuild_message"], "");

  // Another dimension than the configuration's is refused before anything is dropped.
  for (const char* body : {R"({"new_dim":768})", R"({"new_dim":4611686018427387904})"}) {
    // The second value is 2^62, whose low 32 bits are zero. Narrowed to a 32-bit int it would read
    // as 0, the configured dimension, and the rebuild would wrongly run.
    events = rebuild(body);
    ASSERT_EQ(events.size(), 1u) << body;
    EXPECT_EQ(events[0]["type"], "error");
    EXPECT_EQ(events[0]["message"].get<std::string>().rfind("重建索引失败：", 0), 0u);
    EXPECT_EQ(stats()["actual_chunks"], 3);
    EXPECT_EQ(stats()["current_vec_dim"], 8);
  }

  // None of the articles re-embedded: an error, not "complete".
  provider_.on("POST", "/v1/embeddings", FakeProvider::ErrorObject(500, "down", "server_error"));
  events = rebuild("{}");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
  EXPECT_EQ(events.back()["message"].get<std::string>().rfind("重建索引失败：", 0), 0u) << events.back();
  // A failed rebuild does not bring the old vectors back, and the statistics have to say so.
  EXPECT_EQ(stats()["index_incomplete"], true);
}

TEST_F(Routes, SecondRebuildWhileOneRunsGetsOneErrorEvent) {
  provider_config();
  // This rebuild and the imports below must finish before the blocking handler is installed, or
  // they would wait for a release that comes much later.
  ASSERT_EQ(rebuild("{}").back()["type"], "complete");  // table at 8, no articles yet
  std::string kb = create_kb("A");
  for (const char* text : {"one", "two"}) ASSERT_EQ(import(kb, {{"content", text}}).code(), 200);
  std::atomic<bool> release{false};
  // Holds embedding requests until release is set, which freezes the first rebuild inside its
  // first article. Afterwards it returns one vector of dimension 8 per input, the size the index
  // expects.
  provider_.on("POST", "/v1/embeddings", [&](const httplib::Request& req, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto j = json::parse(req.body);
    json data = json::array();
    for (size_t i = 0; i < j["input"].size(); ++i)
      data.push_back({{"index", i}, {"embedding", std::vector<float>(8, 0.5f)}});
    FakeProvider::Json(200, {{"data", data}})(req, res);
  });
  std::vector<json> first;
  // first is written by this thread and read after join, so it needs no lock.
  std::thread t([&] { first = rebuild("{}"); });
  json during;
  // Polls for about ten seconds at most, 2000 rounds of 5 ms. It waits past the opening message,
  // because the rebuild is already marked as running before it reaches an article and the message
  // check below would race.
  for (int i = 0; i < 2000; ++i) {
    during = stats();
    if (during["rebuilding"] == true && during["rebuild_total"] == 2 &&
        during["rebuild_message"] != "开始重建，共 2 篇文章")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(during["rebuilding"], true);
  EXPECT_EQ(during["rebuild_message"], "正在处理第 1/2 篇文章");
  // This call must return while the first rebuild is still held. If it queued instead, the test
  // would hang, as release is set further down.
  auto second = rebuild("{}");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["type"], "error");
  EXPECT_NE(second[0]["message"].get<std::string>().find("正在进行"), std::string::npos);
  EXPECT_EQ(stats()["rebuild_message"], during["rebuild_message"]);  // status untouched
  // Has to come before join, since the thread cannot end while the handler is waiting.
  release = true;
  t.join();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back()["type"], "complete");
  EXPECT_EQ(stats()["actual_chunks"], 2);
}

// The ids in these paths do not exist, yet the answer is 425 and not 404: the gate is checked
// before a path or body is looked into.
TEST_F(Routes, GatedBeforeTheMasterKey) {
  ApiServer fresh(false);
  const json gate{
      {"code", 425}, {"msg", "master key not set; call POST /api/v1/config/master-key first"}, {"data", nullptr}};
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/api/v1/knowledge-bases/kb_x/articles"},
               {"GET", "/api/v1/knowledge-bases/kb_x/articles"},
               {"GET", "/api/v1/knowledge-bases/kb_x/articles/art_1"},
               {"DELETE", "/api/v1/knowledge-bases/kb_x/articles/art_1"},
               {"GET", "/api/v1/knowledge-bases/kb_x/articles/art_1/status"},
               {"GET", "/api/v1/knowledge-bases/kb_x/articles/art_1/chunks"},
               {"POST", "/api/v1/knowledge-bases/kb_x/search"},
               {"POST", "/api/v1/system/rebuild-indexes"},
               {"GET", "/api/v1/system/index-stats"}};
  for (const auto& c : cases) EXPECT_EQ(fresh.call(c.method, c.path, "{}").json, gate) << c.method << c.path;
}

}  // namespace
}  // namespace velmora::test
