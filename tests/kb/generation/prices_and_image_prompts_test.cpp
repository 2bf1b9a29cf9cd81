/*
 * Covers the parts of generation that need no running service: model prices, the image prompt
 * request and its answer, history previews and history filters. Most cases are tables of input and
 * expected result. A stub chat client stands in for the provider, so the tests can read the
 * request that was built and choose the answer that is parsed.
 */
#include <gtest/gtest.h>

#include "internal/generation/history.hpp"
#include "internal/generation/prices.hpp"
#include "internal/generation/service.hpp"
#include "internal/llm/text.hpp"

using namespace velmora::kb;
using namespace velmora::kb::generation;

namespace {

// Several table entries can match one name, and the longest wins: "gpt-4o-mini-2024-07-18" also
// starts with "gpt-4o", but must get 0.15 and not 2.5.
TEST(Prices, LongestPrefixAfterTrimmingAndLowerCasing) {
  struct Case {
    const char* model;
    bool found;
    double input, output;
  };
  const Case cases[] = {
      {"GPT-4O-2024-08-06", true, 2.5, 10.0},
      {"gpt-4o-mini-2024-07-18", true, 0.15, 0.6},
      {"o1-mini-2024", true, 3.0, 12.0},
      {"o1-preview", true, 15.0, 60.0},
      {"gpt-4-turbo-preview", true, 10.0, 30.0},
      {"gpt-4-0613", true, 30.0, 60.0},
      {"qwen-plus-latest", true, 0.4, 1.2},
      {"  Qwen-Plus ", true, 0.4, 1.2},
      {"claude-3", false, 0, 0},
      {"", false, 0, 0},
      {"   ", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = matchPrice(Prices(), c.model);
    EXPECT_EQ(p.found, c.found) << c.model;
    EXPECT_DOUBLE_EQ(p.input, c.input) << c.model;
    EXPECT_DOUBLE_EQ(p.output, c.output) << c.model;
  }
  EXPECT_EQ(Prices().size(), 12u);
  auto cost = EstimateChat("deepseek-chat", 1000, 500);
  EXPECT_NEAR(cost.usd, 0.00082, 1e-15);
  EXPECT_FALSE(cost.estimated);
  // An unknown model costs 0, and the estimated flag tells that zero apart from a real price.
  auto unknown = EstimateChat("mystery", 1000, 500);
  EXPECT_EQ(unknown.usd, 0);
  EXPECT_TRUE(unknown.estimated);
}

// The array is located by its brackets, so what surrounds it does not matter. "] before [" has
// both brackets in the wrong order and counts as no array. Entries with a blank prompt are
// dropped, and an empty result is a failure.
TEST(ImagePrompts, ReaderToleratesFencesAndSurroundingText) {
  struct Case {
    std::string answer;
    size_t count;     // 0 when it fails
    const char* err;  // prefix of the failure
  };
  const Case cases[] = {
      {"```json\n[{\"prompt\":\"a\",\"negative\":\"n\",\"alt\":\"x\"}]\n```", 1, ""},
      {"```[{\"prompt\":\"a\"},{\"prompt\":\"b\"}]```", 2, ""},
      {"Here you go: [{\"prompt\":\"a\",\"extra\":1}] thanks", 1, ""},
      {"[{\"prompt\":\"a\"},{\"prompt\":\"b\"},{\"prompt\":\"c\"},{\"prompt\":\"d\"},{\"prompt\":\"e\"}]", 5, ""},
      {"[{\"prompt\":\"  \"}]", 0, "解析结果为空"},
      {"no brackets", 0, "输出中未找到 JSON 数组"},
      {"] before [", 0, "输出中未找到 JSON 数组"},
      {"[{\"prompt\": 3}]", 0, "解析 JSON: "},
      {"[not json]", 0, "解析 JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parseImagePrompts(c.answer);
    if (c.count) {
      ASSERT_TRUE(r) << c.answer << ": " << r.error().text();
      EXPECT_EQ(r->size(), c.count) << c.answer;
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_TRUE(r.error().text().starts_with(c.err)) << r.error().text();
    }
  }
}

// Gives the same answer to every Complete call and keeps the requests for inspection. Stream
// reports success without calling its callback.
class OneAnswer final : public llm::ChatClient {
 public:
  std::string answer = "[{\"prompt\":\"p\"}]";
  std::vector<llm::CompletionRequest> calls;
  Result<llm::CompletionResponse> Complete(const Context&, const llm::CompletionRequest& req) override {
    calls.push_back(req);
    return llm::CompletionResponse{answer, 0, 0, 0};
  }
  Status Stream(const Context&, const llm::CompletionRequest&, const llm::StreamCallback&) override { return {}; }
};

// Style and purpose are matched with their case: "WATERCOLOR" falls back to the flat illustration
// style, and "Cover" does not add the extra cover demand.
TEST(ImagePrompts, MessageHoldsTitleCutContentStyleAndCover) {
  struct Case {
    std::string style, purpose;
    std::string modifier;
    bool cover;
  };
  const Case cases[] = {
      {"watercolor", "cover", "watercolor painting", true},
      {"WATERCOLOR", "Cover", "flat illustration style", false},
      {"", "", "flat illustration style", false},
  };
  for (const auto& c : cases) {
    OneAnswer chat;
    auto r = GenerateImagePrompts(Context(), chat, "openai", "标题", std::string(3000, 'c'), c.purpose, c.style);
    ASSERT_TRUE(r) << r.error().text();
    // at() throws when no request was made, so a skipped call fails the test instead of reading
    // past the end.
    const auto& req = chat.calls.at(0);
    EXPECT_FLOAT_EQ(req.temperature, 0.7f);
    const std::string& user = req.messages.at(1).content;
    // The blank line straight after 2000 characters shows that the other 1000 were cut.
    EXPECT_TRUE(user.starts_with("文章标题：标题\n\n文章内容：\n" + std::string(2000, 'c') + "\n\n")) << c.style;
    EXPECT_NE(user.find("（拼接到每条 prompt 结尾）：" + c.modifier), std::string::npos) << c.style;
    EXPECT_EQ(user.find("额外要求：") != std::string::npos, c.cover) << c.purpose;
  }
  OneAnswer chat;
  chat.answer = "nothing";
  auto bad = GenerateImagePrompts(Context(), chat, "openai", "t", "", "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "提示词生成失败，请重试: 输出中未找到 JSON 数组");

  // The stub still answers "nothing", so these three prompts cannot come from it.
  auto mock = GenerateImagePrompts(Context(), chat, "mock", "t", "", "", "");
  ASSERT_TRUE(mock);
  ASSERT_EQ(mock->size(), 3u);
  EXPECT_EQ((*mock)[0].negative, "blurry, low quality, text, watermark");
  // The check for a blank title and content applies to the mock provider too.
  EXPECT_EQ(GenerateImagePrompts(Context(), chat, "mock", " ", "\n", "", "").error().text(), "标题与内容至少需要一项");
}

// The mark comes on top of the 240 code points kept, hence 241. A text of exactly 240 is returned
// without it.
TEST(HistoryPreview, CutsAt240CodePointsOnACodePoint) {
  struct Case {
    std::string text;
    size_t want_points;
    bool mark;
  };
  // An invalid byte counts as one code point, which makes 242 here. The cut keeps 239 letters and
  // \xff as it was, and drops \xfe and the character.
  std::string invalid = std::string(239, 'a') + "\xff\xfe汉";
  const Case cases[] = {
      {std::string(240, 'a'), 240, false},
      {std::string(300, 'a'), 241, true},
      {std::string(), 0, false},
      {[] {
         std::string s;
         for (int i = 0; i < 250; ++i) s += "汉";
         return s;
       }(),
       241, true},
      {invalid, 241, true},
  };
  for (const auto& c : cases) {
    std::string p = Preview(c.text);
    EXPECT_EQ(llm::utf8_count(p), c.want_points);
    EXPECT_EQ(p.ends_with("…"), c.mark);
  }
  EXPECT_EQ(Preview(invalid), std::string(239, 'a') + "\xff…");
}

// A positive whole number means seconds back from now, so 3600 gives 23:00 of the day before. A
// date needs both the "T" and a zone. The twenty-digit number does not fit 64 bits and gives no
// bound.
TEST(HistorySince, SecondsOrRFC3339ElseNone) {
  Timestamp now = parse_time("2026-02-01T00:00:00Z");
  struct Case {
    const char* text;
    const char* want;  // nullptr: no bound
  };
  const Case cases[] = {
      {"3600", "2026-01-31T23:00:00Z"},
      {"2026-01-01T00:00:00+08:00", "2025-12-31T16:00:00Z"},
      {"2026-01-01T00:00:00.25Z", "2026-01-01T00:00:00.25Z"},
      {"0", nullptr},
      {"-5", nullptr},
      {"yesterday", nullptr},
      {"2026-01-01 00:00:00", nullptr},
      {"2026-01-01T00:00:00", nullptr},
      {"99999999999999999999", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto s = ParseSince(c.text, now);
    if (!c.want) {
      EXPECT_FALSE(s) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(format_rfc3339(*s), c.want) << c.text;
  }
  // Fields left unset add no condition. Values go into args and not into the SQL, and the time is
  // written as UTC text with a space in place of the "T".
  Filter f;
  f.type = "title";
  f.since = parse_time("2025-12-31T16:00:00Z");
  auto [where, args] = buildWhere(f);
  EXPECT_EQ(where, " WHERE type = ? AND created_at >= ?");
  EXPECT_EQ(args, (std::vector<std::string>{"title", "2025-12-31 16:00:00+00:00"}));
}

}  // namespace
