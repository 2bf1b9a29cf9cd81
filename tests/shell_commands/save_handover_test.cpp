// The save hand-over: the kept markdown, the pending payload and the save.
#include <gtest/gtest.h>

#include "command_shell.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

// Has no tempId, and its markdown is the text that the later reads are expected to bring back.
const json kPrepare = {{"title", "t"}, {"desc", ""}, {"files", json::array()}, {"content", "<p>"}, {"markdown", "# 草稿"}};

// Only an object can take the markdown, and it replaces one already there: "old" becomes "# 草稿".
// Other payloads come back unchanged, yet the kept text is used up all the same.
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
    // Reading empties the slot, so the text has to be prepared anew for each case that wants it.
    if (c.kept) ASSERT_TRUE(sh.call("prepare_save_article", kPrepare).ok) << c.name;
    // The "nothing" case leaves the slot unset, unlike "null", which stores a null; both read as
    // null.
    if (c.payload) sh.state().pending_save.set(*c.payload);
    auto a = sh.call("get_pending_save_data");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, c.want) << c.name;
    EXPECT_FALSE(sh.state().pending_save.get()) << c.name;
    EXPECT_FALSE(sh.state().pending_save_markdown.get()) << c.name << ": both slots emptied";
    EXPECT_TRUE(sh.call("get_pending_save_data").value.is_null()) << c.name;
  }
}

// The HTTP status is 200 and the failure lies in the body's code. The markdown is kept
// nevertheless and joins the next payload.
TEST(SaveHandOver, AFailedPrepareKeepsItsMarkdown) {
  TempHome home;
  CommandShell sh;
  sh.server.answer(200, R"({"code":500,"msg":"保存失败"})");
  auto a = sh.call("prepare_save_article", kPrepare);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "保存失败");
  sh.state().pending_save.set(json{{"id", 1}});
  EXPECT_EQ(sh.call("get_pending_save_data").value, (json{{"id", 1}, {"markdown", "# 草稿"}}));
}

}  // namespace
}  // namespace velmora::test
