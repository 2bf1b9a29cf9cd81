// The save hand-over: the kept markdown, the pending payload and the save.
#include <gtest/gtest.h>

#include "command_shell.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

const json kPrepare = {
    {"title", "t"}, {"desc", ""}, {"files", json::array()}, {"content", "<p>"}, {"markdown", "# 草稿"}};

// Two slots feed the answer: prepare_save_article fills pending_save_markdown, and the test sets
// pending_save directly. The markdown is merged only into an object, replacing any it already has;
// arrays and scalars come back unchanged. Reading empties both slots, so a second call answers
// null.
TEST(SaveHandOver, PendingPayloadGetsTheKeptMarkdownOnce) {
  TempHome home;
  CommandShell sh;
  struct Case {
    const char* name;
    std::optional<json> payload;
    bool kept;
    json want;
  } cases[] = {
      {"object", json{{"title", "T"}}, true, json{{"title", "T"}, {"markdown", "# 草稿"}}},
      {"object_with_markdown", json{{"markdown", "old"}}, true, json{{"markdown", "# 草稿"}}},
      {"object_without_kept", json{{"markdown", "own"}}, false, json{{"markdown", "own"}}},
      {"array", json::array({1}), true, json::array({1})},
      {"text", json("x"), true, json("x")},
      {"number", json(3), true, json(3)},
      {"boolean", json(false), true, json(false)},
      {"null", json(nullptr), true, json(nullptr)},
      {"nothing", std::nullopt, true, json(nullptr)},
  };
  for (const auto& c : cases) {
    // One shell serves all the cases, so the case without kept markdown relies on the earlier
    // reads having emptied the slot.
    if (c.kept) {
      ASSERT_TRUE(sh.call("prepare_save_article", kPrepare).ok) << c.name;
    }
    if (c.payload) sh.state().pending_save.set(*c.payload);
    auto a = sh.call("get_pending_save_data");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, c.want) << c.name;
    EXPECT_FALSE(sh.state().pending_save.get()) << c.name;
    EXPECT_FALSE(sh.state().pending_save_markdown.get()) << c.name << ": both slots emptied";
    EXPECT_TRUE(sh.call("get_pending_save_data").value.is_null()) << c.name;
  }
}

TEST(SaveHandOver, AFailedPrepareKeepsItsMarkdown) {
  TempHome home;
  CommandShell sh;
  // The HTTP status is 200 and the refusal sits in the body's code; its msg becomes the error of
  // the command.
  sh.server.answer(200, R"({"code":500,"msg":"保存失败"})");
  auto a = sh.call("prepare_save_article", kPrepare);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "保存失败");
  sh.state().pending_save.set(json{{"id", 1}});
  // The markdown was stored although the request failed, so it still joins a payload that is set
  // afterwards.
  EXPECT_EQ(sh.call("get_pending_save_data").value, (json{{"id", 1}, {"markdown", "# 草稿"}}));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

TEST(SaveHandOver, SaveArticleWritesItsDiagnosticLines) {
  TempHome home;
  CommandShell sh;
  const nlohmann::json args = {{"tempId", -1},       {"title", "标题"},   {"desc", "d"},
                               {"files", {"a.png"}}, {"autoThumb", true}, {"thumb", nlohmann::json::array()}};
  sh.server.answer(200, R"({"code":200,"msg":"ok","data":{"id":9}})");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(sh.call("save_article", args).ok);
  // Code 0 counts as success just as 200 does, and an answer without data is logged as None.
  sh.server.answer(200, R"({"code":0,"msg":"ok"})");
  EXPECT_TRUE(sh.call("save_article", args).ok);
  sh.server.answer(200, R"({"code":3,"msg":"标题重复"})");
  EXPECT_EQ(sh.call("save_article", args).value, "标题重复");
  sh.stop_backend();
  // With the backend stopped the command fails before it writes its request line, so four calls
  // leave only three requests in the captured text.
  EXPECT_FALSE(sh.call("save_article", args).ok);
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string request =
      "[save_article] /article/create 请求: SaveBody { temp_id: -1, title: \"标题\", desc: \"d\", files: [\"a.png\"], "
      "auto_thumb: true, thumb: [] }\n";
  EXPECT_EQ(err, request + "[save_article] 成功: Some({\"id\":9})\n" + request + "[save_article] 成功: None\n" +
                     request + "[save_article] 失败: 标题重复\n")
      << "nothing is written when the client cannot be made";
}

}  // namespace
}  // namespace velmora::test
