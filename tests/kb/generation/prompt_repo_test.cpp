/*
 * Tests the prompt template store on a database of its own. EnsureBuiltin adds a built-in only
 * where no template of that name with an empty platform exists, so repeated starts neither
 * duplicate rows nor override a user's template.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/db/db.hpp"
#include "internal/prompt/prompt.hpp"
#include "support/temp_home.hpp"

using namespace velmora::kb;
using velmora::test::TempHome;

namespace {

// Members are destroyed in reverse, so the repo and the pool go before the directory that holds
// their file.
struct Store {
  TempHome home;
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<prompt::Repo> repo;
  Store() {
    std::filesystem::create_directories(home.data_dir());
    pool = *db::Open(home.data_dir() + "/kb.db");
    repo = std::make_unique<prompt::Repo>(pool);
  }
  size_t count(const std::string& name) {
    size_t n = 0;
    auto list = repo->List();
    for (const auto& t : *list) n += t.name == name;
    return n;
  }
  // A user's template may share the built-in's name, so the text must match as well. Returns an
  // empty string when the built-in is gone.
  std::string id_of_builtin(const std::string& name) {
    auto list = repo->List();
    for (const auto& t : *list) {
      for (const auto& b : prompt::Builtins()) {
        if (t.name == name && b.name == name && t.template_text == b.text) return t.id;
      }
    }
    return "";
  }
};

TEST(PromptRepo, EnsureBuiltinNeverTouchesExistingRows) {
  Store s;
  ASSERT_TRUE(s.repo->EnsureBuiltin());
  ASSERT_TRUE(s.repo->EnsureBuiltin());
  EXPECT_EQ(s.repo->List()->size(), 3u);

  // A user's "title" outlives the deleted built-in, also across starts.
  auto mine = s.repo->Create("title", "", "mine {{.Content}}");
  ASSERT_TRUE(mine);
  ASSERT_TRUE(s.repo->Delete(s.id_of_builtin("title")));
  ASSERT_TRUE(s.repo->EnsureBuiltin());
  // The user's row has the same name and an empty platform, so the deleted built-in is not added
  // again.
  EXPECT_EQ(s.count("title"), 1u);
  auto latest = s.repo->FindLatestByName("title", "");
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->id, mine->id);

  // A row whose platform is NULL counts as an empty platform.
  {
    // The block ends the lease before the repo is used again.
    auto lease = s.pool->acquire();
    ASSERT_TRUE((*lease)->exec("UPDATE prompt_templates SET platform = NULL WHERE name = 'summary'"));
  }
  ASSERT_TRUE(s.repo->EnsureBuiltin());
  EXPECT_EQ(s.count("summary"), 1u);
  EXPECT_EQ(s.repo->FindLatestByName("summary", "")->platform, "");

  // Only another platform's template: the built-in comes back.
  ASSERT_TRUE(s.repo->Delete(mine->id));
  ASSERT_TRUE(s.repo->Create("title", "wechat", "w"));
  ASSERT_TRUE(s.repo->EnsureBuiltin());
  // The "wechat" row and the restored built-in.
  EXPECT_EQ(s.count("title"), 2u);
  EXPECT_FALSE(s.id_of_builtin("title").empty());
  EXPECT_TRUE(s.repo->FindLatestByName("nope", "").error().is(prompt::ErrTemplateNotFound));
  EXPECT_TRUE(s.repo->Delete("tpl_nope").error().is(prompt::ErrTemplateNotFound));
}

}  // namespace
