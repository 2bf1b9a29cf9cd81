#include <gtest/gtest.h>

#include "fakes/fake_provider.hpp"
#include "internal/llm/discovery.hpp"
#include "internal/llm/errors.hpp"

using namespace velmora::kb;
using namespace velmora::kb::llm;
using velmora::CancellationToken;
using velmora::test::FakeProvider;

namespace {

TEST(ModelDiscovery, Endpoints) {
  struct Case {
    const char* provider;
    const char* base;
    const char* out;  // or the error
    bool ok;
  } cases[] = {
      {"x", "https://h.example/v1/chat/completions/", "https://h.example/v1/models", true},
      {"x", "https://h.example", "https://h.example/v1/models", true},
      {"x", "https://h.example/api/?q=1#f", "https://h.example/api/models", true},
      {"qwen", "", "https://dashscope.aliyuncs.com/compatible-mode/v1/models", true},
      {"openai", "", "https://api.openai.com/v1/models", true},
      {"Openai", "", "base_url is required", false},
      {"custom", "", "base_url is required", false},
      {"x", "h.example/v1", "base_url is invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.base);
    auto e = modelsEndpoint(c.provider, c.base);
    if (c.ok) {
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(*e, c.out);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), c.out);
    }
  }
}

TEST(ModelDiscovery, Classification) {
  auto r = classifyModels({"gpt-4o", " gpt-4o ", "", "BGE-Large", "image-embed-v1", "dall-e-3", "whisper-1", "qwen-max",
                           "Text-Embedding-3", "flux-dev"});
  EXPECT_EQ(r.raw_models, (std::vector<std::string>{"BGE-Large", "Text-Embedding-3", "dall-e-3", "flux-dev", "gpt-4o",
                                                    "image-embed-v1", "qwen-max", "whisper-1"}));
  EXPECT_EQ(r.embedding_models, (std::vector<std::string>{"BGE-Large", "Text-Embedding-3", "image-embed-v1"}));
  EXPECT_EQ(r.image_models, (std::vector<std::string>{"dall-e-3", "flux-dev"}));
  EXPECT_EQ(r.chat_models, (std::vector<std::string>{"gpt-4o", "qwen-max"}));
  nlohmann::ordered_json empty = ModelDiscoveryResult{};
  EXPECT_EQ(empty.dump(), R"({"chat_models":[],"embedding_models":[],"image_models":[],"raw_models":[]})");
}

TEST(ModelDiscovery, AgainstTheProvider) {
  FakeProvider fake;
  auto ctx = CancellationToken();
  auto r = DiscoverModels(ctx, "x", "  sk-models-1  ", fake.origin(), "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->chat_models, (std::vector<std::string>{"gpt-4o"}));
  EXPECT_EQ(r->raw_models.size(), 4u);
  auto sent = fake.requests_to("/v1/models");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-models-1");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");

  auto mock = DiscoverModels(ctx, "mock", "", "", "");
  ASSERT_TRUE(mock);
  EXPECT_EQ(mock->raw_models, (std::vector<std::string>{"mock-chat", "mock-embedding", "mock-image"}));
  EXPECT_EQ(DiscoverModels(ctx, "x", "  ", fake.base(), "").error().text(), "api_key is required");
}

TEST(ModelDiscovery, Failures) {
  struct Case {
    const char* name;
    FakeProvider::Handler answer;
    const char* text;
    int code;
  } cases[] = {
      {"empty data", FakeProvider::Json(200, {{"data", nlohmann::json::array()}}), "models response is empty", 500},
      {"blank ids", FakeProvider::Json(200, {{"data", {{{"id", " "}}}}}), "models response is empty", 500},
      {"not json", FakeProvider::Raw(200, "<html>"), "parse models response: invalid JSON", 500},
      {"401", FakeProvider::ErrorObject(401, "no"), "[x/auth] models request failed: status 401", 4011},
      {"429", FakeProvider::Raw(429, ""), "[x/rate_limited] models request failed: status 429", 4291},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.on("GET", "/v1/models", c.answer);
    auto r = DiscoverModels(CancellationToken(), "x", "k", fake.base(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(AsAPIError(r.error()).code, c.code);
  }
}

}  // namespace
