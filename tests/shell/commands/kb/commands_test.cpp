// The 43 knowledge-base commands against a recording stand-in of velmora_kb:
// what each sends, what comes back, argument faults, a service that is not
// ready, refusals, and the rebuild flag.
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "kb_fixture.hpp"
#include "support/ports.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// One call and the request it must cause. The target and body are std::string because many rows
// compose them from shared parts. An empty body means none at all, which differs from the text
// "null" that kb_search sends when its payload is null.
struct Sent {
  const char* cmd;
  json args;
  const char* method;
  std::string target;
  std::string body;  // "" for none
};

// The body for a config in which no key was given: texts become "" and the two numbers 0. It has
// to begin with the id key, because the kb_test_llm row cuts off the first 8 characters, {"id":"",
// and puts {"id":"llm_1" in their place.
const std::string kEmptyConfig =
    R"({"id":"","provider":"","api_key":"","base_url":"","model":"","embed_provider":"","embed_api_key":"",)"
    R"("embed_base_url":"","embed_model":"","embed_dim":0,"image_provider":"","image_api_key":"",)"
    R"("image_base_url":"","image_model":"","proxy":"","max_context":0})";

// Builds a new list on each call, so a test may append rows to its copy. Two tests share it: one
// checks the requests, the other checks that the same commands fail when no service is recorded.
std::vector<Sent> proxy_cases() {
  const std::string K = "/api/v1/knowledge-bases";
  const std::string A = K + "/kb_1/articles";
  const std::string F = K + "/kb_1/feeds";
  const json ids = {{"kbId", "kb_1"}, {"feedId", "feed_1"}};
  // Takes the base by value, so ids stays as it is for the rows that follow. update() adds the new
  // keys and replaces those already there.
  auto with = [](json base, json more) {
    base.update(more);
    return base;
  };
  // Bodies may be objects or arrays that fill the fields by position: ["n","d"] gives name and
  // description. Absent fields are treated per command: kb_import_article leaves out a null
  // chunk_size but sends a chunk_overlap of 0, whereas kb_import_article_url writes both as 0.
  // Some arguments are dropped, such as current for kb_list_articles and current and size for
  // kb_generation_stats. In identifiers a percent sign is encoded too, so "%2F" becomes "%252F"
  // and does not turn into a slash when decoded.
  return {
      {"kb_list_knowledge_bases", json::object(), "GET", K, ""},
      {"kb_get_knowledge_base", {{"id", "kb_1"}}, "GET", K + "/kb_1", ""},
      {"kb_create_knowledge_base",
       {{"body", {{"name", "n"}, {"other", 1}}}},
       "POST",
       K,
       R"({"name":"n","description":""})"},
      {"kb_update_knowledge_base",
       {{"id", "kb_1"}, {"body", json::array({"n", "d"})}},
       "PUT",
       K + "/kb_1",
       R"({"name":"n","description":"d"})"},
      {"kb_delete_knowledge_base", {{"id", "kb_1"}}, "DELETE", K + "/kb_1", ""},
      {"kb_import_article",
       {{"kbId", "kb_1"}, {"body", {{"title", "t"}, {"content", "c"}, {"content_type", ""}, {"chunk_size", nullptr}}}},
       "POST",
       A,
       R"({"title":"t","content":"c","content_type":""})"},
      {"kb_import_article",
       {{"kbId", "kb_1"}, {"body", json::array({"t", "c", "html", nullptr, 0})}},
       "POST",
       A,
       R"({"title":"t","content":"c","content_type":"html","chunk_overlap":0})"},
      {"kb_import_article_url",
       {{"kbId", "kb_1"}, {"body", {{"url", "https://x/a"}}}},
       "POST",
       A + "/import-url",
       R"({"url":"https://x/a","title":"","content_type":"","chunk_size":0,"chunk_overlap":0})"},
      {"kb_list_articles", {{"kbId", "kb_1"}, {"current", 2}}, "GET", A, ""},
      {"kb_get_article_status", {{"kbId", "kb_1"}, {"articleId", "art_1"}}, "GET", A + "/art_1/status", ""},
      {"kb_delete_article", {{"kbId", "kb_1"}, {"articleId", "art_1"}}, "DELETE", A + "/art_1", ""},
      {"kb_create_feed",
       {{"kbId", "kb_1"}, {"body", {{"url", "u"}, {"extra", true}}}},
       "POST",
       F,
       R"({"url":"u","title":"","description":"","interval_minutes":0,"fetch_now":false,"chunk_size":0,"chunk_overlap":0})"},
      {"kb_list_feeds", {{"kbId", "kb_1"}, {"current", 0}, {"size", -20}}, "GET", F + "?current=0&size=-20", ""},
      {"kb_get_feed", ids, "GET", F + "/feed_1", ""},
      {"kb_fetch_feed", with(ids, {{"body", json::array({400})}}), "POST", F + "/feed_1/fetch",
       R"({"chunk_size":400,"chunk_overlap":0})"},
      {"kb_set_feed_enabled", with(ids, {{"enabled", false}}), "PUT", F + "/feed_1/enabled", R"({"enabled":false})"},
      {"kb_delete_feed", ids, "DELETE", F + "/feed_1", ""},
      {"kb_search", {{"kbId", "kb_1"}, {"payload", nullptr}}, "POST", K + "/kb_1/search", "null"},
      {"kb_get_index_stats", json::object(), "GET", "/api/v1/system/index-stats", ""},
      {"kb_rebuild_indexes", {{"newDim", -1}}, "POST", "/api/v1/system/rebuild-indexes", R"({"new_dim":-1})"},
      {"kb_create_llm_config", {{"body", json::object()}}, "POST", "/api/v1/config/llm", kEmptyConfig},
      {"kb_list_llm_configs", json::object(), "GET", "/api/v1/config/llm", ""},
      {"kb_latest_llm_config", json::object(), "GET", "/api/v1/config/llm/latest", ""},
      {"kb_delete_llm_config", {{"id", "llm_1"}}, "DELETE", "/api/v1/config/llm/llm_1", ""},
      {"kb_activate_llm_config", {{"id", "llm_1"}}, "POST", "/api/v1/config/llm/llm_1/activate", "{}"},
      {"kb_discover_llm_models",
       {{"payload", {{"provider", "mock"}, {"model", "x"}}}},
       "POST",
       "/api/v1/config/llm/models",
       R"({"provider":"mock","api_key":"","base_url":"","proxy":""})"},
      {"kb_test_llm",
       {{"payload", json::array({"llm_1"})}},
       "POST",
       "/api/v1/config/llm/test",
       R"({"id":"llm_1")" + kEmptyConfig.substr(8)},
      {"kb_generate_title", {{"payload", {{"content", "x"}}}}, "POST", "/api/v1/generate/title", R"({"content":"x"})"},
      {"kb_generate_summary", {{"payload", "text"}}, "POST", "/api/v1/generate/summary", R"("text")"},
      {"kb_generate_assist",
       {{"payload", {{"task", "expand"}}}},
       "POST",
       "/api/v1/generate/assist",
       R"({"task":"expand"})"},
      {"kb_generate_image_prompts", {{"payload", json::array()}}, "POST", "/api/v1/generate/image-prompts", "[]"},
      {"kb_generate_image",
       {{"payload", {{"prompt", "p"}, {"n", 9}}}},
       "POST",
       "/api/v1/generate/image",
       R"({"n":9,"prompt":"p"})"},
      {"kb_list_prompts", json::object(), "GET", "/api/v1/prompts", ""},
      {"kb_create_prompt",
       {{"payload", {{"name", "title"}, {"template", "{{.Content}}"}}}},
       "POST",
       "/api/v1/prompts",
       R"({"name":"title","template":"{{.Content}}"})"},
      {"kb_delete_prompt", {{"id", "tpl_1"}}, "DELETE", "/api/v1/prompts/tpl_1", ""},
      {"kb_list_generations", {{"query", json::object()}}, "GET", "/api/v1/generations", ""},
      {"kb_list_generations",
       {{"query",
         {{"type", "title"},
          {"since", "2024-01-01T00:00:00+08:00"},
          {"current", 2},
          {"size", 10},
          {"knowledge_base_id", nullptr}}}},
       "GET",
       "/api/v1/generations?type=title&since=2024-01-01T00%3A00%3A00%2B08%3A00&current=2&size=10",
       ""},
      {"kb_list_generations",
       {{"query", json::array({"", nullptr, nullptr, nullptr, 0, nullptr})}},
       "GET",
       "/api/v1/generations?knowledge_base_id=&current=0",
       ""},
      {"kb_generation_stats",
       {{"query", {{"type", "title"}, {"since", "a&b=c d"}, {"current", 2}, {"size", 10}}}},
       "GET",
       "/api/v1/generations/stats?type=title&since=a%26b%3Dc%20d",
       ""},
      // Identifiers stay one segment, dot segments included.
      {"kb_get_knowledge_base", {{"id", ".."}}, "GET", K + "/%2E%2E", ""},
      {"kb_get_knowledge_base", {{"id", "."}}, "GET", K + "/%2E", ""},
      {"kb_list_articles", {{"kbId", "x/articles"}}, "GET", K + "/x%2Farticles/articles", ""},
      {"kb_delete_prompt", {{"id", "a b?c#d%2F"}}, "DELETE", "/api/v1/prompts/a%20b%3Fc%23d%252F", ""},
  };
}

// Gives each test its own home directory, recording server and shell. The shell is declared last
// and so destroyed first, while the server and directory it was set up with still exist.
class KbCommands : public ::testing::Test {
 protected:
  // The space and the newline around the token are deliberate: the tests expect "tok-1" in the
  // Authorization header, which shows that the trimming is done by the code under test.
  void SetUp() override { sh.record_service(srv.port(), std::string(" tok-1\n")); }
  TempHome home;
  RecordingServer srv;
  KbShell sh;
};

TEST_F(KbCommands, EachSendsItsRouteAndGetsTheDataUnchanged) {
  // One reply for all routes. The key b stands before a, so a command that parsed the data and
  // wrote it again with sorted keys would be noticed, as would one that escaped the Chinese
  // character.
  srv.answer(200, R"({"code":200,"msg":"ok","data":{"b":[2,1],"a":"中"}})");
  for (const auto& c : proxy_cases()) {
    // The server keeps its requests for the whole test, so each case is judged by the growth from
    // this count and not by a total.
    std::size_t before = srv.requests().size();
    Answer a = sh.call(c.cmd, c.args);
    EXPECT_TRUE(a.ok) << c.cmd << ": " << a.text;
    EXPECT_EQ(a.text, R"({"b":[2,1],"a":"中"})") << c.cmd << ": the data as the service wrote it";
    auto reqs = srv.requests();
    // Fatal, because back() below would otherwise read the previous case's request, or an empty
    // list in the first case.
    ASSERT_EQ(reqs.size(), before + 1) << c.cmd << ": one request";
    const RawRequest& r = reqs.back();
    EXPECT_EQ(r.method, c.method) << c.cmd;
    EXPECT_EQ(r.target, c.target) << c.cmd;
    EXPECT_EQ(r.body, c.body) << c.cmd;
    EXPECT_EQ(r.header("Authorization"), "tok-1") << c.cmd << ": the token trimmed, no scheme word";
    // The header is checked only where there is something to describe; requests without a body are
    // left unjudged.
    if (!c.body.empty()) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.cmd;
    }
  }
  // The rebuild row in the list takes this flag for the length of its call, so it must be clear
  // again once the loop is done.
  EXPECT_FALSE(sh.state().kb_rebuild_running->load());
}

TEST_F(KbCommands, StreamCommandsAnswerATaskIdAndTheRelayPosts) {
  // A plain envelope and not an event stream. The three generate relays finish with a done event
  // on it, while the rebuild relay further down ends with an error event.
  srv.answer(200, R"({"code":200,"msg":"ok","data":null})");
  const std::pair<const char*, const char*> streams[] = {{"kb_stream_title", "/api/v1/generate/title/stream"},
                                                         {"kb_stream_summary", "/api/v1/generate/summary/stream"},
                                                         {"kb_stream_assist", "/api/v1/generate/assist/stream"}};
  std::set<std::string> ids;
  for (auto [cmd, path] : streams) {
    std::size_t before = srv.requests().size();
    Answer a = sh.call(cmd, {{"payload", {{"content", "x"}}}});
    ASSERT_TRUE(a.ok) << a.text;
    std::string id = a.value().get<std::string>();
    // A UUID in text form has 32 hex digits and 4 hyphens. After 8 digits, a hyphen, 4 digits and
    // another hyphen, index 14 is the version digit.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << "a version-4 UUID";
    ids.insert(id);
    // The command answers with its id without waiting for the post, so the request may not have
    // arrived yet. Reading last() without this wait could return the request of the stream before.
    ASSERT_TRUE(srv.wait_requests(before + 1));
    EXPECT_EQ(srv.last().target, path);
    EXPECT_EQ(srv.last().body, R"({"content":"x"})");
    EXPECT_EQ(srv.last().header("Authorization"), "tok-1");
    // Matching on the id ties the event to this stream. Waiting for it also lets one relay finish
    // before the next starts, so last() stays unambiguous.
    ASSERT_TRUE(sh.wait_event("kb:generate:done", [&](const json& p) { return p["taskId"] == id; }));
  }
  // A set drops duplicates, so three entries mean that each stream got an id of its own.
  EXPECT_EQ(ids.size(), 3u);

  std::size_t before = srv.requests().size();
  // Unlike the generate streams this one answers null and not an id. Called without arguments, it
  // sends a new_dim of 0.
  Answer a = sh.call("kb_rebuild_indexes_stream");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
  ASSERT_TRUE(srv.wait_requests(before + 1));
  EXPECT_EQ(srv.last().target, "/api/v1/system/rebuild-indexes");
  EXPECT_EQ(srv.last().body, R"({"new_dim":0})");
  ASSERT_TRUE(sh.wait_event("kb:rebuild:error"));
  // Polled and not read once, since the flag may be cleared a moment after the error event has
  // gone out.
  EXPECT_TRUE(Shell::eventually([&] { return !sh.state().kb_rebuild_running->load(); }));
}

TEST_F(KbCommands, ArgumentFaultsSendNothing) {
  // The key is the top-level argument the message must name, even if the fault lies in a field
  // inside it.
  struct Fault {
    const char* cmd;
    json args;
    const char* key;
  };
  // The rows follow a few rules. Null is no substitute for an absent field: description may be
  // left out but not null. Whole numbers written as floats, such as 1536.0, are refused. Integers
  // must fit: 3000000000 is over the 32-bit signed limit of 2147483647, and 4294967296 is 2 to the
  // 32nd, one over the unsigned limit. Arrays may not be too long: a config has 16 fields and the
  // row gives 17 values. If two arguments are bad, kbId is named before body.
  const Fault faults[] = {
      {"kb_create_knowledge_base", {{"body", {{"name", "n"}, {"description", nullptr}}}}, "body"},
      {"kb_create_knowledge_base", {{"body", json::array()}}, "body"},
      {"kb_create_knowledge_base", {{"body", json::array({"a", "b", "c"})}}, "body"},
      {"kb_import_article", {{"kbId", "k"}, {"body", {{"title", "t"}, {"content", "c"}}}}, "body"},
      {"kb_import_article", {{"kbId", 7}, {"body", 1}}, "kbId"},
      {"kb_import_article",
       {{"kbId", "k"}, {"body", {{"title", "t"}, {"content", "c"}, {"content_type", ""}, {"chunk_size", 1.0}}}},
       "body"},
      {"kb_import_article_url", {{"kbId", "k"}, {"body", {{"url", "u"}, {"title", nullptr}}}}, "body"},
      {"kb_create_feed", {{"kbId", "k"}, {"body", {{"url", "u"}, {"interval_minutes", 1.5}}}}, "body"},
      {"kb_create_feed", {{"kbId", "k"}, {"body", {{"url", "u"}, {"interval_minutes", 3000000000LL}}}}, "body"},
      {"kb_create_feed", {{"kbId", "k"}, {"body", {{"url", "u"}, {"fetch_now", "true"}}}}, "body"},
      {"kb_create_feed", {{"kbId", "k"}, {"body", {{"title", "t"}}}}, "body"},
      {"kb_fetch_feed", {{"kbId", "k"}, {"feedId", "f"}, {"body", nullptr}}, "body"},
      {"kb_fetch_feed", {{"kbId", "k"}, {"feedId", "f"}, {"body", json::array({1, 2, 3})}}, "body"},
      {"kb_list_feeds", {{"kbId", "k"}, {"current", 1}}, "size"},
      {"kb_set_feed_enabled", {{"kbId", "k"}, {"feedId", "f"}, {"enabled", "true"}}, "enabled"},
      {"kb_search", {{"kbId", "k"}}, "payload"},
      {"kb_rebuild_indexes", {{"newDim", 1.5}}, "newDim"},
      {"kb_rebuild_indexes", {{"newDim", nullptr}}, "newDim"},
      {"kb_create_llm_config", {{"body", {{"api_key", nullptr}}}}, "body"},
      {"kb_create_llm_config", {{"body", {{"embed_dim", 1536.0}}}}, "body"},
      {"kb_create_llm_config", {{"body", {{"embed_dim", 3000000000LL}}}}, "body"},
      {"kb_create_llm_config",
       {{"body", json::array({"", "", "", "", "", "", "", "", "", 0, "", "", "", "", "", 0, 1})}},
       "body"},
      {"kb_create_llm_config", {{"body", "sk-in-the-wrong-place"}}, "body"},
      {"kb_test_llm", {{"payload", {{"max_context", "sk-secret-key"}}}}, "payload"},
      {"kb_discover_llm_models", {{"payload", {{"api_key", nullptr}}}}, "payload"},
      {"kb_discover_llm_models", {{"payload", {{"proxy", 1}}}}, "payload"},
      {"kb_discover_llm_models", {{"payload", json::array({"a", "b", "c", "d", "e"})}}, "payload"},
      {"kb_list_generations", {{"query", {{"current", -1}}}}, "query"},
      {"kb_list_generations", {{"query", {{"size", 1.5}}}}, "query"},
      {"kb_list_generations", {{"query", {{"size", "10"}}}}, "query"},
      {"kb_list_generations", {{"query", {{"size", 4294967296LL}}}}, "query"},
      {"kb_generation_stats", {{"query", json::array({nullptr, "title"})}}, "query"},
      {"kb_generation_stats", {{"query", nullptr}}, "query"},
      {"kb_stream_title", json::object(), "payload"},
  };
  for (const auto& f : faults) {
    Answer a = sh.call(f.cmd, f.args);
    EXPECT_FALSE(a.ok) << f.cmd << " " << f.args.dump();
    std::string text = a.value().get<std::string>();
    EXPECT_TRUE(text.starts_with(std::string("invalid args `") + f.key + "` for command `" + f.cmd + "`: ")) << text;
    // Two rows put a text starting with "sk-" where a config or a number belongs. The usual type
    // error would quote the value it found and so carry a misplaced key into the message shown to
    // the page.
    EXPECT_EQ(text.find("sk-"), std::string::npos) << "a key's text is never quoted: " << text;
  }
  EXPECT_TRUE(srv.requests().empty());
  // Pins the complete message once. It names the kind of the value found and the kind expected,
  // and leaves the text itself out.
  EXPECT_EQ(sh.call("kb_create_llm_config", {{"body", {{"embed_dim", "sk-x"}}}}).value(),
            "invalid args `body` for command `kb_create_llm_config`: invalid type: string, expected i32");
  // Two of the rows call kb_rebuild_indexes with a bad newDim; a refusal at that stage must not
  // leave the flag taken, or later rebuilds would be turned away as busy.
  EXPECT_FALSE(sh.state().kb_rebuild_running->load());
}

TEST_F(KbCommands, NoServiceRecordedFailsAtOnceWithoutTraffic) {
  // Indexed by with_token. With neither token nor port the first text is expected, so the token is
  // judged before the port; once a token is there, the absent port gives the second.
  const char* texts[] = {"知识库服务未就绪，请稍候重试", "知识库端口未就绪"};
  for (int with_token = 0; with_token < 2; ++with_token) {
    sh.record_service(std::nullopt, with_token ? std::optional<std::string>("t") : std::nullopt);
    std::vector<Sent> all = proxy_cases();
    // Method, target and body stay empty in these added rows because this test reads only the
    // command and its arguments.
    all.push_back({"kb_stream_title", {{"payload", 1}}, "", "", ""});
    all.push_back({"kb_rebuild_indexes_stream", json::object(), "", "", ""});
    all.push_back({"kb_health", json::object(), "", "", ""});
    for (const auto& c : all) {
      Answer a = sh.call(c.cmd, c.args);
      EXPECT_FALSE(a.ok) << c.cmd;
      // The expected text is put in JSON quotes since a.text is the answer in its JSON form, where
      // an error is a string.
      EXPECT_EQ(a.text, quoted(texts[with_token])) << c.cmd;
    }
    // The list includes both rebuild commands. Each must give the flag back on this early failure
    // too, otherwise the second round would get the busy message and not the expected text.
    EXPECT_FALSE(sh.state().kb_rebuild_running->load()) << "released when no client can be had";
  }
  EXPECT_TRUE(srv.requests().empty());
  // These two still succeed with no service: one reports the state, the other says by false that
  // no key was set.
  EXPECT_EQ(sh.call("kb_get_connection").text, R"({"ready":false,"port":null,"master_key_set":false})");
  EXPECT_EQ(sh.call("kb_inject_master_key").text, "false");
  EXPECT_TRUE(sh.events().empty()) << "no stream started";
}

TEST_F(KbCommands, AnswersOfTheServiceAndOfNoService) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;  // result, or the start of the failure text
  };
  // The envelope's code decides and not the HTTP status: 500 with code 200 succeeds, while 401
  // with an empty body fails as unreadable. With a failing code the msg is passed on whatever
  // shape the data has. Blanks after the envelope are accepted, other text is not. The code must
  // fit 32 signed bits, so 2147483648, one past the limit, is a parse failure.
  const Case cases[] = {
      {200, R"({"code":0,"msg":"","data":[1]})", true, "[1]"},
      {200, R"({"code":200,"msg":"ok"})", true, "null"},
      {500, R"({"code":200,"msg":"ok","data":{"x":1}} )", true, R"({"x":1})"},
      {200, R"({"code":404,"msg":"not found","data":{"not":"a record"}})", false, "not found"},
      {200, R"({"code":425,"msg":"master key not set; call POST /api/v1/config/master-key first","data":null})", false,
       "master key not set; call POST /api/v1/config/master-key first"},
      {401, "", false, "响应解析失败: "},
      {200, R"({"code":200,"msg":"ok","data":null} x)", false, "响应解析失败: "},
      {200, R"({"code":2147483648,"msg":"ok"})", false, "响应解析失败: "},
  };
  for (const auto& c : cases) {
    srv.answer(c.status, c.body);
    Answer a = sh.call("kb_list_prompts");
    EXPECT_EQ(a.ok, c.ok) << c.body;
    if (c.ok) EXPECT_EQ(a.text, c.text);
    else EXPECT_TRUE(a.value().get<std::string>().starts_with(c.text)) << a.text;
  }

  // Points the shell at a port number that was free a moment ago, so the connection is refused and
  // no server answers.
  sh.record_service(static_cast<std::uint16_t>(free_loopback_port()), "t");
  auto t0 = std::chrono::steady_clock::now();
  Answer a = sh.call("kb_list_knowledge_bases");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value().get<std::string>().starts_with("请求失败: ")) << a.text;
  // Health reports an unreachable service as the result false, where the other commands fail with
  // an error text.
  EXPECT_EQ(sh.call("kb_health").text, "false");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a refused connection fails at once";

  // The newline is in the middle, where trimming does not reach it. Inside a header it would end
  // the line and start a new one, so the request has to fail before it is sent.
  sh.record_service(srv.port(), "bad\ntoken");
  std::size_t before = srv.requests().size();
  a = sh.call("kb_list_knowledge_bases");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value().get<std::string>().starts_with("请求失败: ")) << a.text;
  EXPECT_EQ(srv.requests().size(), before) << "a token with a control character is never sent";
}

TEST_F(KbCommands, ConnectionAndHealth) {
  // An empty body is no envelope, so a health check that tried to parse one would fail here. Only
  // the HTTP status is left to decide, as the 503 below confirms.
  srv.answer(200, "");
  sh.state().kb.with([](shell::KbInfo& k) { k.master_key_set = true; });
  // An unknown argument is ignored and not refused. The text is compared whole, key order
  // included.
  EXPECT_EQ(sh.call("kb_get_connection", {{"ignored", 1}}).text,
            R"({"ready":true,"port":)" + std::to_string(srv.port()) + R"(,"master_key_set":true})");
  EXPECT_EQ(sh.call("kb_health").text, "true");
  EXPECT_EQ(srv.last().target, "/ping");
  EXPECT_EQ(srv.last().header("Authorization"), "") << "the probe carries no token";
  EXPECT_EQ(sh.call("kb_inject_master_key").text, "true") << "already set: nothing sent";
  // Of the four calls so far only the health probe reached the server: reading the connection is
  // local, and the key injection had nothing left to do.
  EXPECT_EQ(srv.requests().size(), 1u);
  srv.answer(503, "");
  EXPECT_EQ(sh.call("kb_health").text, "false");

  // A port without a token is not ready, yet the port is still reported. Recording the service
  // anew leaves master_key_set as it was.
  sh.record_service(7, std::nullopt);
  EXPECT_EQ(sh.call("kb_get_connection").text, R"({"ready":false,"port":7,"master_key_set":true})");
}

TEST_F(KbCommands, BlockingRebuildReadsTheStreamAndHoldsTheFlag) {
  // One progress record, closed by the blank line that ends an event. It is no final record, so a
  // stream holding only this is a failure.
  const std::string P = "data: {\"type\":\"progress\",\"current\":0,\"total\":1,\"message\":\"开始\"}\n\n";
  struct Case {
    std::string body;
    std::string content_type;
    bool ok;
    std::string text;
  };
  // Complete returns its whole record, the extra key x included and the order kept; error returns
  // only its message. The error record has no blank line after it, so a last record must also
  // count when the stream simply ends. The JSON case covers a service that refuses before
  // streaming, where the envelope's msg is the error.
  const Case cases[] = {
      {P + "data: {\"type\":\"complete\",\"current\":1,\"total\":1,\"message\":\"成功重建 3 "
           "个分块的向量索引\",\"x\":0}\n\n",
       "text/event-stream", true,
       R"({"type":"complete","current":1,"total":1,"message":"成功重建 3 个分块的向量索引","x":0})"},
      {P + "data: {\"type\":\"error\",\"current\":0,\"total\":0,\"message\":\"重建索引失败：disk\"}",
       "text/event-stream", false, quoted("重建索引失败：disk")},
      {P, "text/event-stream", false, quoted("读取响应失败: the stream ended before its final record")},
      {R"({"code":400,"msg":"参数错误","data":null})", "application/json", false, quoted("参数错误")},
  };
  for (const auto& c : cases) {
    srv.answer(200, c.body, c.content_type);
    Answer a = sh.call("kb_rebuild_indexes", {{"newDim", 0}});
    EXPECT_EQ(a.ok, c.ok) << c.body;
    EXPECT_EQ(a.text, c.text);
    // Checked after each outcome, since a flag left set by one case would make the next fail as
    // busy.
    EXPECT_FALSE(sh.state().kb_rebuild_running->load());
  }

  // A rebuild that runs holds the flag: both rebuild commands are refused.
  srv.script("POST /api/v1/system/rebuild-indexes", Scripted{200, "text/event-stream", {P}, {}, true, false});
  std::size_t before = srv.requests().size();
  // launch::async forces a second thread. With a deferred start the call would run only at get(),
  // and no rebuild would be under way for the two calls below.
  auto running = std::async(std::launch::async, [&] { return sh.call("kb_rebuild_indexes", {{"newDim", 0}}); });
  // Once the request has arrived the first call is past taking the flag and is held by the stalled
  // stream, so the refusals below do not depend on timing.
  ASSERT_TRUE(srv.wait_requests(before + 1));
  const std::string busy = quoted("索引重建已在进行中，请勿重复触发");
  EXPECT_EQ(sh.call("kb_rebuild_indexes", {{"newDim", 0}}).text, busy);
  EXPECT_EQ(sh.call("kb_rebuild_indexes_stream").text, busy);
  // The refused calls must not have reached the service: the count includes only the first
  // rebuild.
  EXPECT_EQ(srv.requests().size(), before + 1);
  // Must come before get(), which would otherwise wait for a call whose stream is still held open.
  srv.release_stalls();
  Answer a = running.get();
  EXPECT_FALSE(a.ok);
  // The stalled stream had sent only its progress record, so its end counts as a failure even
  // though the service answered 200.
  EXPECT_EQ(a.text, quoted("读取响应失败: the stream ended before its final record"));
  EXPECT_FALSE(sh.state().kb_rebuild_running->load());
}

}  // namespace
