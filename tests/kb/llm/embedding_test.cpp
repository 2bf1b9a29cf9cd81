#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "fakes/fake_provider.hpp"
#include "internal/api/lazy_embedder.hpp"
#include "internal/db/db.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/repo.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "support/temp_home.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace velmora::kb::embedding;
using velmora::test::FakeProvider;

namespace {

llm::Config openai_embed(const FakeProvider& fake, int dim) {
  llm::Config c;
  c.provider = "openai";
  c.model = "chat";
  c.api_key = "sk-embed-key-4444";
  c.embed_model = "emb-model";
  c.embed_dim = dim;
  c.embed_base_url = fake.base() + "/embeddings";
  return c;
}

// The texts of each embeddings request, in order.
std::vector<std::vector<std::string>> inputs(const FakeProvider& fake) {
  std::vector<std::vector<std::string>> out;
  for (auto& r : fake.requests_to("/v1/embeddings")) out.push_back(r.json()["input"].get<std::vector<std::string>>());
  return out;
}

TEST(EmbeddingNew, ConstructionRules) {
  EXPECT_EQ(New(nullptr).error().text(), "llm config is nil");
  llm::Config c;
  c.provider = "openai";
  c.api_key = "k";
  EXPECT_EQ(New(&c).error().text(), "embed_model is empty");  // the chat model is never used
  c.model = "chat";
  EXPECT_EQ(New(&c).error().text(), "embed_model is empty");
  c.api_key = "";
  EXPECT_EQ(New(&c).error().text(), "api_key is empty");
  c.embed_provider = "mock";  // beside a chat provider openai
  c.embed_dim = 0;
  auto m = New(&c);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Dim(), 1536);
  c.embed_provider = "openai";
  c.api_key = "k";
  c.embed_model = "e";
  c.proxy = "gopher://h:1";
  EXPECT_EQ(New(&c).error().text(), "proxy scheme must be http, https, socks5, or socks5h");
}

TEST(MockEmbedding, DeterministicUnitVectors) {
  llm::Config c;
  c.provider = "mock";
  auto cl = std::move(*New(&c));
  auto a = cl->Embed(CancellationToken(), "hello");
  auto b = cl->EmbedBatch(CancellationToken(), {"hello", ""});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 1536u);
  EXPECT_EQ(*a, (*b)[0]);
  EXPECT_EQ((*b)[1], Vector(1536, 0.0f));
  double sum = 0;
  for (float x : *a) sum += double(x) * x;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_EQ(mockVector("hello", 4), mockVector("hello", 4));
  EXPECT_NE(mockVector("hello", 4), mockVector("hellp", 4));
  EXPECT_TRUE(cl->EmbedBatch(CancellationToken(), {})->empty());
}

// The offline vectors are stored and later compared with those of queries,
// so their bits never change: components pinned as first computed, at the
// first and last dimension, across the 32-byte period of the digest, and
// beyond the largest configurable dimension.
TEST(MockEmbedding, VectorsKeepTheirBits) {
  struct Case {
    const char* text;
    int dim;
    std::size_t index;
    std::uint32_t bits;
  } cases[] = {
      {"hello", 1536, 0, 0xbcede1a9},  {"hello", 1536, 1, 0x3d23306e},   {"hello", 1536, 31, 0xbcff21d5},
      {"hello", 1536, 32, 0xbce82b1f}, {"hello", 1536, 700, 0x3c06f85e}, {"hello", 1536, 1535, 0xbcfe4f2e},
      {"知识库", 3, 0, 0x3e8bc3a1},    {"知识库", 3, 2, 0xbf5d2977},     {"x", 70000, 65535, 0x39c4e0a9},
      {"x", 70000, 65536, 0xbb79cbe7}, {"x", 70000, 69999, 0x3bc59f90},
  };
  for (const auto& c : cases) {
    Vector v = mockVector(c.text, c.dim);
    ASSERT_EQ(v.size(), std::size_t(c.dim));
    std::uint32_t bits;
    std::memcpy(&bits, &v[c.index], sizeof bits);
    EXPECT_EQ(bits, c.bits) << c.text << " " << c.dim << " [" << c.index << "]";
  }
  EXPECT_EQ(mockVector("hello", 0), Vector());
  EXPECT_EQ(mockVector("hello", -1), Vector());
}

TEST(OpenAIEmbedding, SendsOneRequestAndOrdersByIndex) {
  FakeProvider fake;
  fake.on("POST", "/v1/embeddings", [](const httplib::Request&, httplib::Response& res) {
    nlohmann::json data = nlohmann::json::array();
    for (int i : {2, 0, 1}) data.push_back({{"index", i}, {"embedding", {float(i), 0.5f}}});
    res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
  });
  auto c = openai_embed(fake, 2);
  auto cl = std::move(*New(&c));
  auto r = cl->EmbedBatch(CancellationToken(), {"a", "b", "c"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0][0], 0.0f);
  EXPECT_EQ((*r)[1][0], 1.0f);
  EXPECT_EQ((*r)[2][0], 2.0f);
  auto sent = fake.requests_to("/v1/embeddings");
  ASSERT_EQ(sent.size(), 1u);
  auto body = sent[0].json();
  EXPECT_EQ(body, (nlohmann::json{{"model", "emb-model"}, {"input", {"a", "b", "c"}}}));
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-embed-key-4444");
}

TEST(OpenAIEmbedding, MalformedAnswers) {
  struct Case {
    const char* name;
    nlohmann::json data;
    int dim;
    const char* error;
  } cases[] = {
      {"two for three",
       {{{"index", 0}, {"embedding", {1, 2}}}, {{"index", 1}, {"embedding", {1, 2}}}},
       2,
       "embedding count mismatch: got 2 want 3"},
      {"index out of range",
       {{{"index", 0}, {"embedding", {1, 2}}},
        {{"index", 1}, {"embedding", {1, 2}}},
        {{"index", 3}, {"embedding", {1, 2}}}},
       2,
       "embedding index out of range: 3"},
      {"wrong length",
       {{{"index", 0}, {"embedding", std::vector<float>(1024)}},
        {{"index", 1}, {"embedding", std::vector<float>(1024)}},
        {{"index", 2}, {"embedding", std::vector<float>(1024)}}},
       1536,
       "dim mismatch: got 1024 want 1536 (model=emb-model)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.on("POST", "/v1/embeddings", FakeProvider::Json(200, {{"data", c.data}}));
    auto cfg = openai_embed(fake, c.dim);
    auto r = (*New(&cfg))->EmbedBatch(CancellationToken(), {"a", "b", "c"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(OpenAIEmbedding, ProviderFailureIsClassified) {
  FakeProvider fake;
  fake.on("POST", "/v1/embeddings", FakeProvider::ErrorObject(401, "bad key"));
  auto cfg = openai_embed(fake, 8);
  auto r = (*New(&cfg))->Embed(CancellationToken(), "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "[openai/auth] bad key");
}

TEST(EmbeddingCache, SendsOnlyWhatIsMissing) {
  FakeProvider fake;
  auto cfg = openai_embed(fake, 8);
  auto cl = std::move(*New(&cfg));
  auto ctx = CancellationToken();
  // Nothing cached: repeats are not merged.
  auto first = cl->EmbedBatch(ctx, {"a", "b", "a"});
  ASSERT_TRUE(first);
  auto second = cl->EmbedBatch(ctx, {"a", "c", "a"});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0], (*second)[2]);  // both from the cache
  EXPECT_EQ((*second)[0], (*first)[2]);
  ASSERT_TRUE(cl->EmbedBatch(ctx, {"c", "b"}));  // all cached: no request
  ASSERT_TRUE(cl->Embed(ctx, "a"));
  EXPECT_EQ(inputs(fake), (std::vector<std::vector<std::string>>{{"a", "b", "a"}, {"c"}}));

  // A failure stores nothing.
  fake.on("POST", "/v1/embeddings", FakeProvider::Raw(503, "busy"));
  EXPECT_FALSE(cl->EmbedBatch(ctx, {"d"}));
  fake.on("POST", "/v1/embeddings",
          FakeProvider::Json(200, {{"data", {{{"index", 0}, {"embedding", std::vector<float>(8, 1)}}}}}));
  EXPECT_TRUE(cl->EmbedBatch(ctx, {"d"}));
  EXPECT_EQ(inputs(fake).size(), 4u);
  EXPECT_EQ(cacheKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LazyEmbedder, ZeroVectorsWithoutConfigurationThenTheStoredOne) {
  test::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  auto pool = db::Open(home.data_dir() + "/kb.db");
  ASSERT_TRUE(pool) << pool.error().text();
  llm::Repo repo(*pool);
  api::LazyEmbedder lazy(repo);
  auto zero = lazy.EmbedBatch(CancellationToken(), {"x", "y"});
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 2u);
  EXPECT_EQ((*zero)[1], Vector(1536, 0.0f));
  EXPECT_TRUE(lazy.EmbedBatch(CancellationToken(), {})->empty());

  if (!cryptic::HasMasterKey()) {
    ASSERT_TRUE(cryptic::InitMasterKey("lazy-test-master"));
  }
  FakeProvider fake;
  auto cfg = openai_embed(fake, 8);
  cfg.embed_base_url = fake.base();
  ASSERT_TRUE(repo.Create(cfg));
  auto got = lazy.EmbedBatch(CancellationToken(), {"x"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)[0].size(), 8u);
  // No cache survives from one call to the next.
  ASSERT_TRUE(lazy.EmbedBatch(CancellationToken(), {"x"}));
  EXPECT_EQ(inputs(fake).size(), 2u);
}

}  // namespace
