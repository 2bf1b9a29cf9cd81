#include <gtest/gtest.h>

#include <functional>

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

// The number moves with every change of the stored configurations, from this
// process or another, and stays through commits that leave them alone (each
// generation writes its history, which must not drop what was built).
TEST(ConfigCache, VersionMovesExactlyWhenTheStoredConfigurationsChange) {
  test::TempHome home;
  const std::string path = home.path() + "/kb.db";
  auto pool = db::Open(path).value();
  ASSERT_TRUE(cryptic::HasMasterKey() || cryptic::InitMasterKey("cache-test-key"));
  Repo repo(pool);
  ConfigCache cache(repo, pool);
  EXPECT_TRUE(cache.Version().error().is(ErrLLMConfigNotFound));

  auto other = db::Open(path).value();  // another process's connections
  Repo theirs(other);
  auto sql = [&](const std::string& statement) {
    auto lease = other->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec(statement)) << statement;
  };
  Config c;
  c.provider = "openai";
  c.api_key = "sk-version-0000";
  c.model = "m1";
  c.embed_model = "emb";
  auto first = repo.Create(c);
  ASSERT_TRUE(first);

  auto v = cache.Version();
  ASSERT_TRUE(v);
  EXPECT_EQ(*cache.Version(), *v);
  sql("INSERT INTO prompt_templates (id, name, platform, template, created_at)"
      " VALUES ('tpl_other', 'other', '', 't', '2026-01-01 00:00:00')");
  EXPECT_EQ(*cache.Version(), *v);
  auto opened = cache.LatestVersioned();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->version, *v);
  EXPECT_EQ(opened->config.model, "m1");
  EXPECT_EQ(opened->config.api_key, "sk-version-0000");

  struct Case {
    const char* what;
    std::function<void()> change;
    const char* model;  // of the configuration answered afterwards
  };
  const Case cases[] = {
      {"a configuration added by another process",
       [&] {
         c.model = "m2";
         ASSERT_TRUE(theirs.Create(c));
       },
       "m2"},
      {"a column edited by another process", [&] { sql("UPDATE llm_configs SET model = 'm3' WHERE active = 1"); },
       "m3"},
      {"an activation here", [&] { ASSERT_TRUE(repo.Activate(first->id)); }, "m1"},
      {"a deletion by another process", [&] { ASSERT_TRUE(theirs.Delete(first->id)); }, "m3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto before = cache.Version();
    ASSERT_TRUE(before);
    k.change();
    auto after = cache.LatestVersioned();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_NE(after->version, *before);
    EXPECT_EQ(after->config.model, k.model);
    EXPECT_EQ(*cache.Version(), after->version);
  }
  sql("DELETE FROM llm_configs");
  EXPECT_TRUE(cache.Version().error().is(ErrLLMConfigNotFound));
  EXPECT_TRUE(cache.Latest().error().is(ErrLLMConfigNotFound));
}

}  // namespace
}  // namespace velmora::kb::llm
