/*
 * Runs the generation Service and its free helpers against in-memory fakes, so a test can check
 * the exact prompt, sampling values and search calls that a request leads to. A test fills the
 * fakes held by a Fixture, makes its call through svc(), and then reads back what the fakes
 * recorded. The fakes keep their state for as long as the Fixture lives, so cases that look at
 * call 0 or at a counter start from a fresh one. Prompts are matched by fragments, mostly headings
 * and separators, which makes the Chinese text and line breaks in the expectations part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/generation/service.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/text.hpp"

using namespace velmora::kb;
using namespace velmora::kb::generation;

namespace {

// Records every request; answers from a queue (the last answer repeats).
class ScriptedChat final : public llm::ChatClient {
 public:
  // Must hold at least one entry, because next() takes size() - 1 as the highest index it may use.
  std::vector<std::string> answers{"answer"};
  std::optional<Error> fail_at_call;  // fails the call with this index (by order)
  // The default of -1 equals no call index, so nothing fails until a test sets both this and
  // fail_at_call.
  int fail_index = -1;
  std::vector<llm::CompletionRequest> calls;

  Result<llm::CompletionResponse> Complete(const Context&, const llm::CompletionRequest& req) override {
    auto a = next(req);
    if (!a) return velmora::unexpected(a.error());
    return llm::CompletionResponse{*a, 0, 0, 0};
  }
  Status Stream(const Context&, const llm::CompletionRequest& req, const llm::StreamCallback& cb) override {
    auto a = next(req);
    if (!a) return velmora::unexpected(a.error());
    // The answer goes out in several small pieces, so a test that joins them also checks their
    // order. An error from the callback ends the stream at once and becomes the result, as a
    // consumer that wants to stop expects.
    for (auto& p : llm::utf8_pieces(*a, 3)) {
      if (auto s = cb({p, false}); !s) return s;
    }
    return cb({"", true});
  }

 private:
  Result<std::string> next(const llm::CompletionRequest& req) {
    // Recorded before the failure check, so a failed call is still counted. The tests rely on this
    // when they expect at + 1 requests after a failure at index at.
    calls.push_back(req);
    int i = static_cast<int>(calls.size()) - 1;
    if (i == fail_index && fail_at_call) return velmora::unexpected(*fail_at_call);
    // Clamps the call index to the last answer. With two answers, call 0 gets the first, and call
    // 1 and later calls get the second.
    return answers[std::min<size_t>(static_cast<size_t>(i), answers.size() - 1)];
  }
};

class Templates final : public prompt::PromptStore {
 public:
  Result<prompt::PromptTemplate> FindLatestByName(const std::string& name, const std::string&) override {
    // Counted before the lookup, so a read that finds nothing shows up too; zero therefore proves
    // that the store was not asked at all.
    ++reads;
    for (const auto& b : prompt::Builtins()) {
      if (b.name == name) return prompt::PromptTemplate{"tpl_1", name, "", std::string(b.text), {}};
    }
    return velmora::unexpected(Error(prompt::ErrTemplateNotFound));
  }
  int reads = 0;
};

// One object plays embedder, searcher and chunk source, so the hits and the texts they refer to
// are set in one place. The vector from Embed is a constant that Search ignores.
struct FakeIndex final : Embedder, VecSearcher, ChunkSource {
  std::vector<Hit> hits;
  std::map<std::string, std::string> chunks;  // chunk id -> text, all in "kb_1"
  std::optional<Error> search_error;
  std::vector<std::int64_t> ks;
  int embeds = 0;

  Result<std::vector<float>> Embed(const Context&, const std::string&) override {
    ++embeds;
    return std::vector<float>{1, 0};
  }
  Result<std::vector<Hit>> Search(const Context&, const std::vector<float>&, std::int64_t k) override {
    // Stored before the error is returned, so that a test can check the requested k of a failing
    // search as well. The k does not limit the hits returned here.
    ks.push_back(k);
    if (search_error) return velmora::unexpected(*search_error);
    return hits;
  }
  Result<std::map<std::string, std::string>> HydrateInKB(const Context&, const std::string& kb,
                                                         const std::vector<std::string>& ids) override {
    std::map<std::string, std::string> out;
    if (kb != "kb_1") return out;
    for (const auto& id : ids) {
      // Ids without a text are left out instead of failing, which is how a test imitates a hit
      // that belongs to another base or whose chunk is gone. The map is sorted by id, so the order
      // of the hits has to come from the search result.
      if (auto it = chunks.find(id); it != chunks.end()) out[id] = it->second;
    }
    return out;
  }
};

struct Fixture {
  std::shared_ptr<ScriptedChat> chat = std::make_shared<ScriptedChat>();
  std::shared_ptr<Templates> tpls = std::make_shared<Templates>();
  std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
  // Builds a new Service on each call, but all of them share the same fakes, so recorded calls add
  // up across calls of svc(). The final 5 is the number of hits asked for when a request leaves
  // TopK at 0.
  Service svc(std::int64_t maxCtx = 6000) { return Service(Collaborators{index, index, index, chat, tpls}, maxCtx, 5); }
  // Message 1 carries the request's own text, after the standing instructions in message 0. at()
  // throws if the call was never made, and the reference lasts only until the next chat call,
  // which may move the stored requests.
  const std::string& user(size_t call = 0) const { return chat->calls.at(call).messages.at(1).content; }
};

AssistMaterial mat(std::string content, std::string title = "") {
  AssistMaterial m;
  m.content = std::move(content);
  m.title = std::move(title);
  return m;
}

std::string letters(size_t n) { return std::string(n, 'x'); }

TEST(AssistBudget, KeepsMaterialsInOrderAndCutsOnlyTheLast) {
  struct Case {
    std::int64_t maxCtx;
    std::vector<size_t> sizes;
    std::vector<size_t> want;
  };
  // The budget is half of maxCtx, rounded down. In the first row it is 3000: 2000 and 900 fit
  // whole, which leaves 100, so the material of 500 is cut to 100. For 129 it is 64, where a
  // material of 64 fits whole but one of 100 is dropped, since a cut piece must be longer than 64.
  const Case cases[] = {
      {6000, {2000, 900, 500}, {2000, 900, 100}},
      {6000, {2940, 100}, {2940}},      // the rest of 60 is 64 or less: dropped
      {6000, {2940, 100, 10}, {2940}},  // and everything after it
      {6000, {2940, 60}, {2940, 60}},   // exactly the budget fits
      {6000, {5000, 10}, {3000}},       // the first longer than the budget
      {129, {100}, {}},                 // budget 64: nothing longer is ever kept
      {129, {64}, {64}},
  };
  for (const auto& c : cases) {
    std::vector<AssistMaterial> in;
    for (auto n : c.sizes) in.push_back(mat(letters(n)));
    auto out = applyBudget(in, c.maxCtx);
    std::vector<size_t> got;
    for (const auto& m : out) got.push_back(m.content.size());
    EXPECT_EQ(got, c.want) << "maxCtx " << c.maxCtx;
  }
  // Code points, not bytes: 3-byte characters count once.
  auto out = applyBudget({mat(std::string(3000, 'a')), mat("汉字汉字" + letters(200))}, 6200);
  // 6200 gives a budget of 3100. The first material takes 3000, so 100 code points remain: the
  // four Chinese characters and 96 letters. A count in bytes would have kept fewer letters.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(llm::utf8_count(out[1].content), 100u);
  EXPECT_TRUE(out[1].content.starts_with("汉字汉字"));
}

TEST(AssistValidation, FirstFailingRuleGivesItsError) {
  struct Case {
    std::string task, title, content, goal;
    size_t materials;
    const char* want;  // "" for success
  };
  // Fields holding only spaces or tabs count as empty, and the task name is trimmed before it is
  // matched. For rewrite, materials do not make up for blank content: three of them still give the
  // error.
  const Case cases[] = {
      {"translate", "", "x", "", 0, "unknown assist task"},
      {"expand", "t", " ", "g", 0, "content or materials is required"},
      {"expand", "", "", "", 1, ""},
      {"imitate", " ", " ", " ", 0, "title, content, goal or materials is required"},
      {" imitate ", "", "", "g", 0, ""},
      {"outline", "", "", "g", 0, "title, content or materials is required"},
      {"outline", "t", "", "", 0, ""},
      {"rewrite", "t", "\t", "", 3, "content is required"},
      {"diagnose", "", "  ", "", 0, "content is required"},
  };
  for (const auto& c : cases) {
    AssistInput in;
    in.Task = c.task;
    in.Title = c.title;
    in.Content = c.content;
    in.Goal = c.goal;
    // The materials are added as default ones with no text, so this rule looks at their number and
    // not at what they contain.
    in.Materials.resize(c.materials);
    auto s = validateAssistInput(in);
    if (*c.want) {
      ASSERT_FALSE(s) << c.task;
      EXPECT_EQ(s.error().text(), c.want);
    } else {
      EXPECT_TRUE(s) << c.task << ": " << s.error().text();
    }
  }
}

TEST(AssistPrompt, TemperaturesAndRuleBlocksFollowTaskAndAction) {
  struct Case {
    std::string task, action;
    float temperature;
    std::vector<std::string> blocks;  // in order of appearance
  };
  // The action matters only together with its task. Imitate rises to 0.6 and gains two rule blocks
  // with the whole-article action, but stays at 0.55 with none when the action is empty; the topic
  // action adds the humanized-writing block for expand and not for outline.
  const Case cases[] = {
      {"imitate", "整篇文章仿写", 0.6f, {"【仿写创作规则】", "【拟人化写作规则】"}},
      {" imitate ", "", 0.55f, {}},
      {"expand", "", 0.55f, {"【拟人化写作规则】"}},
      {"expand", " 资料整理 ", 0.55f, {"【资料整理规则】"}},
      {"expand", "找选题", 0.55f, {"【找选题规则】", "【拟人化写作规则】"}},
      {"outline", " 找选题 ", 0.55f, {"【找选题规则】"}},
      {"rewrite", "润色", 0.45f, {}},
      {"diagnose", "", 0.2f, {}},
  };
  const std::vector<std::string> all{"【仿写创作规则】", "【找选题规则】", "【资料整理规则】", "【拟人化写作规则】"};
  for (const auto& c : cases) {
    Fixture f;
    AssistInput in;
    in.Task = c.task;
    in.Action = c.action;
    in.Content = "正文";
    auto out = f.svc().Assist(Context(), in);
    ASSERT_TRUE(out) << c.task << ": " << out.error().text();
    const auto& req = f.chat->calls.at(0);
    EXPECT_FLOAT_EQ(req.temperature, c.temperature) << c.task;
    EXPECT_EQ(req.top_p, 0);
    const std::string& p = f.user();
    size_t last = 0;
    for (const auto& b : c.blocks) {
      // Searches for the heading with its blank line before and a bullet after, so a heading
      // merely mentioned in running text does not pass. Comparing each position with the previous
      // one checks the order of the blocks.
      size_t at = p.find("\n\n" + b + "\n- ");
      ASSERT_NE(at, std::string::npos) << c.task << "/" << c.action << " lacks " << b;
      EXPECT_GT(at, last) << b;
      last = at;
    }
    for (const auto& b : all) {
      if (std::find(c.blocks.begin(), c.blocks.end(), b) == c.blocks.end()) {
        // Here the bare heading is searched, which is stricter: even a mention of a block that
        // does not belong to the task fails the case.
        EXPECT_EQ(p.find(b), std::string::npos) << c.task << "/" << c.action << " has " << b;
      }
    }
    EXPECT_TRUE(req.messages[0].content.find("Markdown") != std::string::npos);
  }
}

TEST(AssistMaterials, SearchHydrateAndSuppliedMaterials) {
  Fixture f;
  // Four hits, of which c_other and c_gone have no text in the chunk source. They must disappear
  // without an error, while c1 and c2 keep their search order and distances.
  f.index->hits = {{"c_other", "", 0.1}, {"c1", "", 0.2}, {"c_gone", "", 0.3}, {"c2", "", 0.4}};
  f.index->chunks = {{"c1", "第一段"}, {"c2", "第二段"}};
  AssistInput in;
  in.KnowledgeBaseID = "kb_1";
  in.Task = "expand";
  in.Content = "正文";
  in.TopK = 0;
  auto out = f.svc().Assist(Context(), in);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->used_materials);
  ASSERT_EQ(out->used_materials->size(), 2u);
  EXPECT_EQ((*out->used_materials)[0].chunk_id, "c1");
  EXPECT_DOUBLE_EQ((*out->used_materials)[0].distance, 0.2);
  EXPECT_EQ((*out->used_materials)[1].chunk_id, "c2");
  EXPECT_EQ(f.index->ks, std::vector<std::int64_t>{5});  // topKDef
  EXPECT_NE(f.user().find("第一段"), std::string::npos);

  // Supplied materials win, even with a query; no search is made.
  Fixture g;
  AssistInput s = in;
  s.KnowledgeBaseID.clear();
  s.Query = "查询";
  s.Materials = {mat("给定资料", "标题")};
  auto supplied = g.svc().Assist(Context(), s);
  ASSERT_TRUE(supplied);
  EXPECT_EQ(g.index->embeds, 0);
  ASSERT_EQ(supplied->used_materials->size(), 1u);
  EXPECT_NE(g.user().find("资料《标题》：\n\n给定资料\n---\n"), std::string::npos) << g.user();

  // No base and no materials: null; rewrite never searches.
  for (const char* task : {"expand", "rewrite"}) {
    Fixture h;
    AssistInput n;
    n.Task = task;
    n.Content = "正文";
    if (std::string(task) == "rewrite") n.KnowledgeBaseID = "kb_1";
    auto r = h.svc().Assist(Context(), n);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->used_materials) << task;
    EXPECT_EQ(h.index->embeds, 0) << task;
  }

  // Thousands of supplied materials stay within the budget.
  Fixture many;
  AssistInput m = in;
  m.KnowledgeBaseID.clear();
  for (int i = 0; i < 5000; ++i) m.Materials.push_back(mat(letters(100)));
  // A maxCtx of 2000 gives a budget of 1000, which ten materials of 100 letters fill exactly; the
  // other 4990 are dropped.
  auto bounded = many.svc(2000).Assist(Context(), m);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->used_materials->size(), 10u);
  EXPECT_LT(many.user().size(), 6000u);
}

TEST(AssistMaterials, SearchFailureEndsTheRequestWithItsContext) {
  Fixture f;
  f.index->search_error = Error("k too large");
  AssistInput in;
  in.KnowledgeBaseID = "kb_1";
  in.Task = "outline";
  in.Title = "标题";
  in.TopK = 5000;
  auto out = f.svc().Assist(Context(), in);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "vec search: k too large");
  // The requested 5000 reaches the searcher unchanged; the service leaves it to the searcher to
  // refuse a k that is too large.
  EXPECT_EQ(f.index->ks, std::vector<std::int64_t>{5000});
  EXPECT_TRUE(f.chat->calls.empty());
}

TEST(AssistDiagnose, IssuesAreReadOnlyFromAPlainJSONAnswer) {
  struct Case {
    std::string answer;
    size_t issues;
  };
  // Spaces around the JSON are accepted, but a Markdown fence is not unwrapped, so that answer
  // yields no issues. An answer that cannot be read is no error: the content still comes back
  // exactly as the model gave it.
  const Case cases[] = {
      {R"( {"issues":[{"type":"clickbait","severity":"high","excerpt":"e","message":"m","suggestion":"s","material_ids":["c1"]}]} )",
       1},
      {"```json\n{\"issues\":[{\"type\":\"structure\"}]}\n```", 0},
      {"not json", 0},
      {R"({"issues":[]})", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.chat->answers = {c.answer};
    AssistInput in;
    in.Task = "diagnose";
    in.Content = "正文";
    auto out = f.svc().Assist(Context(), in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->content, c.answer);
    EXPECT_EQ(out->issues.size(), c.issues) << c.answer;
    nlohmann::ordered_json j = *out;
    // An empty issue list is left out of the JSON altogether, so clients must not expect the key
    // to be present.
    EXPECT_EQ(j.contains("issues"), c.issues > 0);
    if (c.issues) {
      EXPECT_EQ(j["issues"][0]["material_ids"][0], "c1");
    }
  }
}

TEST(SimpleGenerate, BlankContentFailsBeforeAnyTemplateIsRead) {
  Fixture f;
  auto out = f.svc().simpleGenerate(Context(), "title", " \n\t");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "content is required");
  EXPECT_EQ(f.tpls->reads, 0);
  EXPECT_TRUE(f.chat->calls.empty());

  auto ok = f.svc().simpleGenerate(Context(), "summary", " 文章 ");
  ASSERT_TRUE(ok);
  const auto& req = f.chat->calls.at(0);
  EXPECT_FLOAT_EQ(req.temperature, 0.5f);
  EXPECT_TRUE(f.user().ends_with("\n\n 文章 "));  // untrimmed content
}

TEST(Humanize, TwoPassesWithSamplesToneAndGoal) {
  Fixture f;
  f.chat->answers = {"  重铸后的文本  ", "最终"};
  AssistInput in;
  in.Task = "rewrite";
  in.Action = " 降低 AI 痕迹 ";
  in.Content = "原文";
  in.KnowledgeBaseID = "kb_1";
  in.Tone = "  轻松 ";
  in.Goal = " 公众号 ";
  // Five samples for three places. The blank one is skipped without using up a number, so the
  // third material becomes sample 2, and the fifth is left out.
  in.Materials = {mat("第一篇" + std::string(1000, 'a'), " 甲 "), mat("   "), mat("第三篇"), mat("第四篇", "丁"),
                  mat("第五篇")};
  std::string streamed;
  DeltaFn delta = [&](const std::string& p) -> Status {
    streamed += p;
    return {};
  };
  auto out = f.svc().AssistStream(Context(), delta, in);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(*out);  // no materials reported
  // Only the second pass reaches the client; the text of the first pass is input for the second
  // and must not be streamed.
  EXPECT_EQ(streamed, "最终");
  ASSERT_EQ(f.chat->calls.size(), 2u);
  const auto& recast = f.chat->calls[0];
  EXPECT_EQ(recast.messages[1].content, "待改写文本：\n原文");
  EXPECT_FLOAT_EQ(recast.temperature, 0.55f);
  const auto& second = f.chat->calls[1];
  EXPECT_FLOAT_EQ(second.temperature, 0.95f);
  EXPECT_FLOAT_EQ(second.top_p, 0.95f);
  EXPECT_FLOAT_EQ(second.frequency_penalty, 0.5f);
  EXPECT_FLOAT_EQ(second.presence_penalty, 0.4f);
  const std::string& msg = second.messages[1].content;
  EXPECT_NE(msg.find("：\n重铸后的文本\n\n"), std::string::npos) << msg;
  // A sample is cut to 400 code points: the three characters of its opening plus 397 letters. The
  // title is trimmed, and a sample without one gets no title brackets.
  EXPECT_NE(
      msg.find("片段1《甲》：第一篇" + std::string(397, 'a') + "\n---\n片段2：第三篇\n---\n片段3《丁》：第四篇\n---\n"),
      std::string::npos)
      << msg;
  EXPECT_EQ(msg.find("第五篇"), std::string::npos);
  EXPECT_TRUE(msg.ends_with("\n\n语气：轻松\n写作目标：公众号")) << msg;
}

TEST(Humanize, BlankRecastFallsBackToTheContentAndFailuresAreWrapped) {
  Fixture f;
  f.chat->answers = {"   ", "ok"};
  AssistInput in;
  in.Task = "rewrite";
  in.Action = "降低 AI 痕迹";
  in.Content = "  原文 ";
  auto out = f.svc().Assist(Context(), in);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->used_materials);
  const std::string& msg = f.chat->calls[1].messages[1].content;
  EXPECT_TRUE(msg.ends_with("：\n原文")) << msg;  // no samples block without a base

  // Each pass is made to fail in turn. The prefix tells which pass it was, the coded provider
  // error must survive the wrapping, and a failure in the first pass must prevent the second.
  for (int at : {0, 1}) {
    Fixture g;
    g.chat->fail_at_call = llm::ClassifyHTTPStatus(429, "slow down").ToError();
    g.chat->fail_index = at;
    auto r = g.svc().Assist(Context(), in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(at == 0 ? "recast: " : "humanize rewrite: ")) << r.error().text();
    EXPECT_EQ(llm::AsAPIError(r.error()).code, 4291);
    EXPECT_EQ(g.chat->calls.size(), static_cast<size_t>(at + 1));
  }

  Fixture blank;
  in.Content = "   ";
  EXPECT_EQ(blank.svc().Assist(Context(), in).error().text(), "content is required");
  EXPECT_TRUE(blank.chat->calls.empty());
}

}  // namespace
