// The configuration repository and the connection pool: keys are opened
// after the pooled connection went back, so reading keyed rows never holds
// a connection that other requests need.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/db/db.hpp"
#include "internal/llm/repo.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "support/temp_home.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace std::chrono_literals;

TEST(LlmRepo, KeysAreOpenedAfterTheConnectionWentBack) {
  test::TempHome home;
  std::filesystem::create_directories(home.data_dir());
  std::string path = home.data_dir() + "/kb.db";
  ASSERT_TRUE(db::Open(path));  // schema
  ASSERT_TRUE(cryptic::InitMasterKey("master-for-lease-test"));
  // One connection only: whoever holds it blocks everyone else.
  auto pool = std::make_shared<db::Pool>(path, db::Pool::Limits{1, 1});
  llm::Repo repo(pool);
  for (int i = 0; i < 4; ++i) {
    llm::Config c;
    c.provider = "openai";
    c.model = "m";
    c.embed_model = "e";
    c.api_key = "sk-chat-" + std::to_string(i);
    c.embed_api_key = "sk-embed-" + std::to_string(i);
    c.image_api_key = "sk-image-" + std::to_string(i);
    ASSERT_TRUE(repo.Create(c));
  }

  // Listing opens twelve keys, one Argon2 derivation each.
  std::atomic<bool> listed{false};
  std::thread lister([&] {
    auto list = repo.List();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
    EXPECT_EQ(list->back().api_key, "sk-chat-0");
    listed = true;
  });
  std::this_thread::sleep_for(150ms);
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    EXPECT_FALSE(listed) << "the connection was held until every key was open";
  }
  lister.join();
}
