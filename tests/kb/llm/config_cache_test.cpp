#include <gtest/gtest.h>

#include "internal/db/db.hpp"
#include "internal/llm/config_cache.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "support/temp_home.hpp"

namespace velmora::kb::llm {
namespace {

// One process: the master key is set once for all cases below.
TEST(ConfigCache, OpensOnceAndFollowsEveryChange) {
  test::TempHome home;
  auto pool = db::Open(home.path() + "/kb.db").value();
  ASSERT_TRUE(cryptic::HasMasterKey() || cryptic::InitMasterKey("cache-test-key"));
  Repo repo(pool);
  ConfigCache cache(repo, pool);
  EXPECT_TRUE(cache.Latest().error().is(ErrLLMConfigNotFound));

  Config c;
  c.provider = "openai";
  c.api_key = "sk-first-0000";
  c.model = "gpt";
  c.embed_model = "emb";
  c.embed_dim = 768;
  auto first = repo.Create(c);
  ASSERT_TRUE(first) << first.error().text();
  auto got = cache.Latest();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->api_key, "sk-first-0000");
  EXPECT_EQ(got->embed_dim, 768);

  // A second repository stands for another process writing the same file.
  Repo other(db::Open(home.path() + "/kb.db").value());
  c.api_key = "sk-second-0000";
  c.embed_dim = 1024;
  auto second = other.Create(c);
  ASSERT_TRUE(second);
  EXPECT_EQ(cache.Latest()->api_key, "sk-second-0000");
  ASSERT_TRUE(repo.Activate(first->id));
  EXPECT_EQ(cache.Latest()->id, first->id);
  ASSERT_TRUE(repo.Delete(first->id));
  EXPECT_EQ(cache.Latest()->id, second->id);
  auto again = cache.Latest();  // from the sealed copy
  ASSERT_TRUE(again);
  EXPECT_EQ(again->api_key, "sk-second-0000");
  EXPECT_EQ(again->created_at, second->created_at);
}

}  // namespace
}  // namespace velmora::kb::llm
