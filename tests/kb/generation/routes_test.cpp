// Assisted writing, image prompts, images, prompt templates and the history
// routes through the real service.
#include "gen_fixture.hpp"
#include "internal/db/db.hpp"
#include "internal/generation/history.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Builds the smallest chat completion reply. The JSON library turns a brace list of key and value
// pairs into an object and other lists into arrays, so the extra pair of braces is what makes
// "choices" an array of one object.
json chat_answer(const std::string& content) {
  return {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

// One body carries the fields of all five routes, so none of them can fail on a missing parameter
// before the configuration is looked at. The 425 is the envelope's code; the HTTP status stays
// 200.
TEST_F(GenerateTest, WithoutAConfigurationEveryRouteAnswersTheNotice) {
  for (const char* p : {"title", "summary", "assist", "image-prompts", "image"}) {
    auto j = post(std::string("/api/v1/generate/") + p,
                  {{"content", "x"}, {"task", "expand"}, {"title", "t"}, {"prompt", "p"}});
    EXPECT_EQ(j["code"], 425) << p;
    EXPECT_EQ(j["msg"], "未配置 LLM；请先 POST /api/v1/config/llm") << p;
  }
  auto s = stream("/api/v1/generate/title/stream", {{"content", "x"}});
  // The refusal comes before the event stream is opened, so the streaming route answers with
  // ordinary JSON.
  EXPECT_TRUE(s.content_type.starts_with("application/json")) << s.content_type;
  EXPECT_EQ(json::parse(s.body)["code"], 425);
}

TEST_F(GenerateTest, AssistAnswersMaterialsIssuesAndItsErrors) {
  configure();
  // The model's answer is itself JSON inside the message text. The diagnose task parses it into
  // issues; the expand task below gets the same text and returns no issues.
  fake.on("POST", "/v1/chat/completions",
          FakeProvider::Json(200, chat_answer(R"({"issues":[{"type":"structure","severity":"low","excerpt":"e",)"
                                              R"("message":"m","suggestion":"s","material_ids":[]}]})")));
  auto d = post("/api/v1/generate/assist", {{"task", "diagnose"}, {"content", "正文"}});
  ASSERT_EQ(d["code"], 200) << d.dump();
  EXPECT_EQ(d["data"]["issues"][0]["type"], "structure");
  // Without materials the field is null, not an empty array.
  EXPECT_TRUE(d["data"]["used_materials"].is_null());

  auto m = post("/api/v1/generate/assist", {{"task", "expand"},
                                            {"materials",
                                             {{{"chunk_id", "c1"},
                                               {"title", "资料"},
                                               {"content", "内容"},
                                               {"published_at", "2024-03-01T08:00:00Z"},
                                               {"tags", {"t1"}}}}}});
  ASSERT_EQ(m["code"], 200) << m.dump();
  EXPECT_FALSE(m["data"].contains("issues"));
  EXPECT_EQ(m["data"]["used_materials"][0]["published_at"], "2024-03-01T08:00:00Z");
  // The second message is the user's, and back() picks the request made last. The answer repeats
  // the publication time as it was sent, while the prompt spells it out with "+0000 UTC".
  std::string prompt = fake.requests_to("/v1/chat/completions").back().json()["messages"][1]["content"];
  EXPECT_NE(prompt.find("资料《资料》：\n发布时间：2024-03-01 08:00:00 +0000 UTC\n标签：t1 \n\n内容\n---\n"),
            std::string::npos)
      << prompt;

  struct Bad {
    json body;
    int code;
    const char* msg_prefix;
  };
  // The first four bodies have a missing, mistyped or unreadable field and are refused by the
  // route with 400. The last two are well formed, so they get further and come back as 500 with
  // the message of the step that failed.
  const Bad bad[] = {
      {{{"content", "x"}}, 400, "参数错误"},
      {{{"task", "expand"}, {"materials", "nope"}}, 400, "参数错误"},
      {{{"task", "expand"}, {"materials", {{{"published_at", "yesterday"}}}}}, 400, "参数错误"},
      {{{"task", "expand"}, {"top_k", "5"}}, 400, "参数错误"},
      {{{"task", "poem"}, {"content", "x"}}, 500, "unknown assist task"},
      {{{"task", "expand"}, {"knowledge_base_id", "kb_x"}, {"content", "x"}, {"top_k", 5000}}, 500, "vec search: "},
  };
  for (const auto& b : bad) {
    auto j = post("/api/v1/generate/assist", b.body);
    EXPECT_EQ(j["code"], b.code) << b.body.dump();
    EXPECT_TRUE(j["msg"].get<std::string>().starts_with(b.msg_prefix)) << j.dump();
  }
  // Streamed diagnosis is refused in the envelope; other tasks stream.
  auto sd = stream("/api/v1/generate/assist/stream", {{"task", "diagnose"}, {"content", "x"}});
  EXPECT_EQ(json::parse(sd.body)["code"], 400);
  // A null handler removes the scripted answer, and the fake goes back to its own default text.
  fake.on("POST", "/v1/chat/completions", nullptr);
  auto ss = stream("/api/v1/generate/assist/stream", {{"task", "rewrite"}, {"content", "x"}});
  EXPECT_EQ(DataText(ss), "Hello, 世界!");
  EXPECT_EQ(ss.events.back().name, "done");
  EXPECT_EQ(get("/api/v1/generations")["data"]["total"], 0);  // assisted writing leaves no history
}

// Both articles fit the query and top_k leaves room for both, so it is the base filter alone that
// keeps the other one out.
TEST_F(GenerateTest, AssistTakesMaterialsOfItsOwnBaseFromASearchOfAllBases) {
  configure();
  std::string mine = post("/api/v1/knowledge-bases", {{"name", "mine"}})["data"]["id"];
  std::string other = post("/api/v1/knowledge-bases", {{"name", "other"}})["data"]["id"];
  auto a = post("/api/v1/knowledge-bases/" + mine + "/articles", {{"title", "我的文章"}, {"content", "我的资料内容"}});
  ASSERT_EQ(a["code"], 200) << a.dump();
  auto b = post("/api/v1/knowledge-bases/" + other + "/articles", {{"title", "别人的"}, {"content", "别人的资料"}});
  ASSERT_EQ(b["code"], 200) << b.dump();
  fake.on("POST", "/v1/chat/completions", FakeProvider::Json(200, chat_answer("扩写")));

  auto j = post(
      "/api/v1/generate/assist",
      {{"task", "expand"}, {"knowledge_base_id", mine}, {"content", "正文"}, {"query", "资料"}, {"top_k", 10}});
  ASSERT_EQ(j["code"], 200) << j.dump();
  const auto& used = j["data"]["used_materials"];
  ASSERT_EQ(used.size(), 1u) << j.dump();
  EXPECT_EQ(used[0]["title"], "我的文章");
  EXPECT_EQ(used[0]["content"], "我的资料内容");
  // Materials found by search have an array here even without tags.
  EXPECT_EQ(used[0]["tags"], json::array());
  std::string prompt = fake.requests_to("/v1/chat/completions").back().json()["messages"][1]["content"];
  // With no publication time and no tags, those two lines are left out and the content follows one
  // blank line.
  EXPECT_NE(prompt.find("资料《我的文章》：\n\n我的资料内容\n---\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("别人的"), std::string::npos);
}

TEST_F(GenerateTest, ADimensionMismatchStopsGenerationUntilTheIndexIsRebuilt) {
  // The extra field replaces the fixture's usual dimension of 1536.
  configure("openai", "gpt-4o", {{"embed_dim", 8}});
  auto j = post("/api/v1/generate/title", {{"content", "文章"}});
  EXPECT_EQ(j["code"], 500);
  EXPECT_TRUE(j["msg"].get<std::string>().starts_with("ensure vec dim: ")) << j.dump();
  // The check runs before the provider is called, so no chat request is spent on a generation that
  // cannot finish.
  EXPECT_TRUE(fake.requests_to("/v1/chat/completions").empty());
}

TEST_F(GenerateTest, ImagePromptsAndImages) {
  configure("mock", "mock-chat");
  // Two empty strings are refused by the route itself. Three blanks pass that test and are refused
  // later, after trimming, which is why the code changes from 400 to 500.
  EXPECT_EQ(post("/api/v1/generate/image-prompts", {{"title", ""}, {"content", ""}})["code"], 400);
  auto blank = post("/api/v1/generate/image-prompts", {{"title", "   "}});
  EXPECT_EQ(blank["code"], 500);
  EXPECT_EQ(blank["msg"], "标题与内容至少需要一项");
  auto mock = post("/api/v1/generate/image-prompts", {{"title", "标题"}});
  ASSERT_EQ(mock["data"]["prompts"].size(), 3u);
  EXPECT_EQ(mock["data"]["prompts"][1]["alt"], "专注写作的场景插图");

  // A newly posted configuration becomes the active one, so requests now leave the mock and reach
  // the fake provider.
  configure("openai", "gpt-4o");
  fake.on("POST", "/v1/chat/completions",
          FakeProvider::Json(
              200, chat_answer("```json\n[{\"prompt\":\"a cat\",\"negative\":\"blurry\",\"alt\":\"猫\"}]\n```")));
  auto real = post("/api/v1/generate/image-prompts", {{"title", "猫"}, {"style", "Photo"}, {"purpose", "cover"}});
  ASSERT_EQ(real["code"], 200) << real.dump();
  EXPECT_EQ(real["data"]["prompts"][0], json({{"prompt", "a cat"}, {"negative", "blurry"}, {"alt", "猫"}}));
  std::string user = fake.requests_to("/v1/chat/completions").back().json()["messages"][1]["content"];
  EXPECT_NE(user.find("flat illustration style"), std::string::npos);  // "Photo" is not a preset key
  EXPECT_NE(user.find("额外要求："), std::string::npos);

  struct ImageCase {
    json body;
    std::string size;
    int n;
  };
  // A size that is not supported is replaced by 1024x1024, and a supported one is kept. A missing
  // n becomes 1, and 100 is held down to 4. The provider's request shows the values after this
  // correction.
  const ImageCase cases[] = {
      {{{"prompt", "p"}, {"size", "512x512"}}, "1024x1024", 1},
      {{{"prompt", "p"}, {"size", "768x1024"}, {"n", 100}}, "768x1024", 4},
  };
  for (const auto& c : cases) {
    auto j = post("/api/v1/generate/image", c.body);
    ASSERT_EQ(j["code"], 200) << j.dump();
    auto req = fake.requests_to("/v1/images/generations").back().json();
    EXPECT_EQ(req["size"], c.size);
    EXPECT_EQ(req["n"], c.n);
    EXPECT_EQ(j["data"]["images"].size(), static_cast<size_t>(c.n));
  }
  EXPECT_EQ(post("/api/v1/generate/image", {{"prompt", "  "}})["code"], 400);
  // An empty image_model overwrites the fixture's default. The configuration is still accepted,
  // and the image route answers 425 with a notice of its own, different from the one for a missing
  // LLM.
  configure("openai", "gpt-4o", {{"image_model", ""}, {"image_provider", ""}});
  auto none = post("/api/v1/generate/image", {{"prompt", "p"}});
  EXPECT_EQ(none["code"], 425);
  EXPECT_EQ(none["msg"], "未配置生图模型，请在 AI 服务配置中添加");
}

TEST_F(GenerateTest, PromptTemplatesAndAUserTitleTemplateTakingEffectAtOnce) {
  configure("mock", "m");
  auto list = get("/api/v1/prompts")["data"];
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> names;
  for (const auto& t : list) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["platform"], "");
    EXPECT_TRUE(t["id"].get<std::string>().starts_with("tpl_"));
  }
  // The list is sorted by name, not by the order of creation.
  EXPECT_EQ(names, (std::vector<std::string>{"assist", "summary", "title"}));

  struct Bad {
    json body;
    int code;
    const char* msg;
  };
  // As with the assist route, a missing or mistyped field gives 400. A blank name or a template
  // that does not parse is found later and gives 500.
  const Bad bad[] = {
      {{{"name", "x"}}, 400, "参数错误"},
      {{{"name", "x"}, {"template", 3}}, 400, "参数错误"},
      {{{"name", "  "}, {"template", "t"}}, 500, "name and template are required"},
      {{{"name", "x"}, {"template", "{{.Content"}}, 500, "template syntax: "},
      {{{"name", "x"}, {"template", "{{range}}{{end}}"}}, 500, "template syntax: "},
  };
  for (const auto& b : bad) {
    auto j = post("/api/v1/prompts", b.body);
    EXPECT_EQ(j["code"], b.code) << b.body.dump();
    EXPECT_TRUE(j["msg"].get<std::string>().starts_with(b.msg)) << j.dump();
  }

  auto mine = post("/api/v1/prompts", {{"name", "title"}, {"platform", ""}, {"template", "我的：{{.Content}}"}});
  ASSERT_EQ(mine["code"], 200);
  std::string id = mine["data"]["id"];
  EXPECT_EQ(get("/api/v1/prompts/" + id)["data"]["template"], "我的：{{.Content}}");
  // The mock provider answers with its model name and the prompt it received, which makes the
  // rendered template visible in the content.
  EXPECT_EQ(post("/api/v1/generate/title", {{"content", "文"}})["data"]["content"], "[mock:m] 我的：文");
  auto titles = get("/api/v1/prompts")["data"];
  // Index 2 follows "assist" and "summary", so it is the first of the two "title" rows.
  EXPECT_EQ(titles[2]["id"], id);  // newest first within a name

  // A template that refers to a missing field is accepted and fails at use.
  auto missing = post("/api/v1/prompts", {{"name", "summary"}, {"template", "{{.Missing}}"}});
  ASSERT_EQ(missing["code"], 200);
  auto failed = post("/api/v1/generate/summary", {{"content", "文"}});
  EXPECT_EQ(failed["code"], 500);
  EXPECT_TRUE(failed["msg"].get<std::string>().starts_with("render: execute: ")) << failed.dump();

  // A template whose output would pass the render bound fails like any
  // render error, and the generation is recorded as failed.
  std::string repeat;
  // The template is 4000 times 12 bytes, or 48,000, far below the limit on template texts.
  // Rendered with 10,000 bytes of content it would reach 40,000,000.
  for (int i = 0; i < 4000; ++i) repeat += "{{.Content}}";
  ASSERT_EQ(post("/api/v1/prompts", {{"name", "summary"}, {"template", repeat}})["code"], 200);
  auto huge = post("/api/v1/generate/summary", {{"content", std::string(10000, 'w')}});
  EXPECT_EQ(huge["code"], 500);
  EXPECT_TRUE(huge["msg"].get<std::string>().starts_with("render: execute: ")) << huge.dump().substr(0, 200);
  // The two failures are the missing field and the oversized output.
  EXPECT_EQ(get("/api/v1/generations?type=summary&status=failed")["data"]["total"], 2);
  // A template text has a bound too.
  auto long_tpl = post("/api/v1/prompts", {{"name", "x"}, {"template", std::string(2u << 20, 'z')}});
  EXPECT_EQ(long_tpl["code"], 500);
  EXPECT_EQ(long_tpl["msg"], "template exceeds the limit of 1048576 bytes");

  EXPECT_EQ(kb.call("DELETE", "/api/v1/prompts/" + id).json()["code"], 200);
  // Deleting the same id again reports 404, so the route does not hide that nothing was removed.
  EXPECT_EQ(kb.call("DELETE", "/api/v1/prompts/" + id).json()["code"], 404);
  EXPECT_EQ(get("/api/v1/prompts/" + id)["code"], 404);
  // With the user's template gone, the built-in is the latest "title" again and takes effect
  // without a restart.
  std::string back = post("/api/v1/generate/title", {{"content", "文"}})["data"]["content"];
  EXPECT_TRUE(back.starts_with("[mock:m] 请为以下文章生成 3 个")) << back;
}

// Each generation uses the configuration and the template stored when it
// starts, however they were changed: through the API, or in the database
// file by another process.
TEST_F(GenerateTest, EachGenerationUsesTheConfigurationAndTemplateStoredAtItsStart) {
  // A second provider shows which configuration was used by where the request arrives, not just by
  // the model name in it.
  FakeProvider second;
  configure();
  // An ASSERT inside a lambda leaves the lambda and not the test, so the checks after each call
  // still run.
  auto title = [&] {
    auto a = stream("/api/v1/generate/title/stream", {{"content", "文章"}});
    ASSERT_FALSE(a.events.empty());
    EXPECT_EQ(a.events.back().name, "done") << a.body;
  };
  // Returns null when nothing has arrived, because back() on an empty list is undefined.
  auto last = [](const FakeProvider& f) {
    auto r = f.requests_to("/v1/chat/completions");
    return r.empty() ? json() : r.back().json();
  };
  // Opens the database file through a pool of its own and so bypasses anything the service might
  // keep in memory, as another process would.
  auto elsewhere = [&](const std::string& statement) {
    auto pool = kb::db::Open(home.data_dir() + "/kb.db");
    ASSERT_TRUE(pool) << pool.error().text();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec(statement)) << statement;
  };

  title();
  EXPECT_EQ(last(fake)["model"], "gpt-4o");
  EXPECT_TRUE(last(fake)["messages"][1]["content"].get<std::string>().starts_with("请为以下文章生成 3 个"));
  // Kept so that this configuration can be activated again after the second one has replaced it.
  std::string first = get("/api/v1/config/llm/latest")["data"]["id"];

  configure("openai", "gpt-4o-mini", {{"base_url", second.base()}});
  title();
  EXPECT_EQ(last(second)["model"], "gpt-4o-mini");
  // The count is still 1, so the second title went to the new address alone.
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);

  // Activating the first configuration sends the third title back to the first provider: its count
  // rises to 2 while the other stays at 1.
  ASSERT_EQ(post("/api/v1/config/llm/" + first + "/activate", json::object())["code"], 200);
  title();
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);
  EXPECT_EQ(second.requests_to("/v1/chat/completions").size(), 1u);

  elsewhere("UPDATE llm_configs SET model = 'edited-elsewhere' WHERE active = 1");
  title();
  EXPECT_EQ(last(fake)["model"], "edited-elsewhere");

  ASSERT_EQ(post("/api/v1/prompts", {{"name", "title"}, {"template", "新模板：{{.Content}}"}})["code"], 200);
  title();
  EXPECT_EQ(last(fake)["messages"][1]["content"], "新模板：文章");
  // The WHERE clause matches the full text, so the built-in "title" row is left as it is.
  elsewhere("UPDATE prompt_templates SET template = '别处改的：{{.Content}}' WHERE template = '新模板：{{.Content}}'");
  title();
  EXPECT_EQ(last(fake)["messages"][1]["content"], "别处改的：文章");

  // title() ran six times, and the list is newest first. Row 0 is therefore the sixth run, and row
  // 4 is the second, the one sent to the other provider.
  auto rows = history(6);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0]["model"], "edited-elsewhere");
  EXPECT_EQ(rows[4]["model"], "gpt-4o-mini");
}

TEST_F(GenerateTest, HistoryFiltersSinceFormsPagingAndStats) {
  auto empty = get("/api/v1/generations/stats")["data"];
  // With no rows the sums are zero and by_type is null, not an empty array.
  EXPECT_EQ(empty,
            json({{"total", 0}, {"failed_total", 0}, {"cost_usd", 0.0}, {"total_tokens", 0}, {"by_type", nullptr}}));

  {
    // Rows are written straight through the repo because the tests need exact creation times,
    // which generations made through the API would not have.
    auto pool = kb::db::Open(home.data_dir() + "/kb.db");
    ASSERT_TRUE(pool);
    kb::generation::Repo repo(*pool);
    auto at = [](const char* t) { return kb::parse_time(t); };
    struct Row {
      const char* type;
      const char* status;
      const char* when;
      int latency;
    };
    // Midnight of 2026-01-01 at +08:00 is 2025-12-31T16:00:00Z. The first row lies one second
    // before that bound and the second exactly on it, which shows that the bound is inclusive.
    const Row rows[] = {
        {"title", "ok", "2025-12-31T15:59:59Z", 10},
        {"title", "failed", "2025-12-31T16:00:00Z", 30},
        {"summary", "ok", "2026-01-02T00:00:00Z", 20},
    };
    for (const auto& r : rows) {
      kb::generation::Record rec;
      rec.type = r.type;
      rec.status = r.status;
      rec.created_at = at(r.when);
      rec.latency_ms = r.latency;
      rec.prompt_tokens = 10;
      rec.completion_tokens = 5;
      // Differs on purpose from 10 + 5, so the statistics below reveal which figure is used.
      rec.total_tokens = 999;
      if (std::string(r.status) == "failed") rec.error_code = 4011;
      ASSERT_TRUE(repo.Record(rec));
    }
    // Time and status are left unset: the row is stored with the current time and "ok", which is
    // why it is the one found by since=3600.
    kb::generation::Record recent;
    recent.type = "summary";
    recent.topic = std::string(300, 'x');
    ASSERT_TRUE(repo.Record(recent));
  }
  struct Case {
    std::string query;
    size_t count;
  };
  // The plus sign is written %2B because a bare "+" in a query string stands for a space. A since
  // value that gives no bound leaves all four rows in. The last query decodes to a quote and SQL
  // text, which is compared as a plain type value and matches no row.
  const Case cases[] = {
      {"", 4},
      {"?type=title", 2},
      {"?status=failed", 1},
      {"?knowledge_base_id=kb_1", 0},
      {"?since=3600", 1},
      {"?since=2026-01-01T00:00:00%2B08:00", 3},
      {"?since=2026-01-01T00:00:00Z", 2},
      {"?since=yesterday", 4},
      {"?since=0", 4},
      {"?since=-5", 4},
      {"?type=title&since=2026-01-01T00:00:00%2B08:00", 1},
      {"?type=x%27%20OR%201%3D1%20--", 0},
  };
  for (const auto& c : cases) {
    auto d = get("/api/v1/generations" + c.query)["data"];
    EXPECT_EQ(d["total"], c.count) << c.query;
    if (c.count == 0) {
      // An empty page has a null list, so clients cannot count on an array.
      EXPECT_TRUE(d["list"].is_null()) << c.query;
    }
  }
  auto page = get("/api/v1/generations?size=50")["data"];
  // A size of 50 falls back to 10, while the smaller sizes below are honoured.
  EXPECT_EQ(page["page"], json({{"total", 4}, {"size", 10}, {"current", 1}}));
  auto second = get("/api/v1/generations?size=3&current=2")["data"];
  // Four rows in pages of three leave one for the second page.
  ASSERT_EQ(second["list"].size(), 1u);
  EXPECT_EQ(second["list"][0]["created_at"], "2025-12-31T15:59:59Z");  // oldest last
  auto newest = get("/api/v1/generations?size=1&current=1")["data"]["list"][0];
  // The topic of 300 characters is stored as its first 240 and the mark.
  EXPECT_EQ(newest["topic"], std::string(240, 'x') + "…");
  EXPECT_EQ(newest["status"], "ok");

  // The paging parameter has no effect here: the totals cover all three rows that match, not one
  // page of them.
  auto stats = get("/api/v1/generations/stats?since=2026-01-01T00:00:00%2B08:00&size=1")["data"];
  EXPECT_EQ(stats["total"], 3);
  EXPECT_EQ(stats["failed_total"], 1);
  // Two of the three rows have tokens, and 2 * (10 + 5) is 30. The 999 in total_tokens is not
  // used.
  EXPECT_EQ(stats["total_tokens"], 30);
  for (const auto& t : stats["by_type"]) {
    if (t["type"] == "title") {
      // The bound leaves just the failed "title" row, so its latency of 30 is also the average.
      EXPECT_EQ(t["count"], 1);
      EXPECT_EQ(t["failed_count"], 1);
      EXPECT_EQ(t["avg_latency_ms"], 30.0);
    }
  }
  auto all = get("/api/v1/generations/stats")["data"];
  EXPECT_EQ(all["total"], 4);
  for (const auto& t : all["by_type"]) {
    if (t["type"] == "title") {
      // (10 + 30) / 2, with the failed row included.
      EXPECT_EQ(t["avg_latency_ms"], 20.0);  // failed rows count too
    }
  }
}

}  // namespace
