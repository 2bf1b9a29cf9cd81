#pragma once
// Route groups; each registers its routes on the router.
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "internal/api/router.hpp"
#include "internal/db/pool.hpp"
#include "internal/generation/history.hpp"
#include "internal/knowledge/article.hpp"
#include "internal/knowledge/feed.hpp"
#include "internal/knowledge/repo.hpp"
#include "internal/knowledge/web_import.hpp"
#include "internal/llm/config_cache.hpp"
#include "internal/llm/repo.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/vec/repo.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::api {

inline constexpr const char* kNoticeNoLLMConfig = "未配置 LLM；请先 POST /api/v1/config/llm";

struct MasterKeyState {
  std::shared_mutex& lock;
  bool& set;
};

// The one rebuild of the service; every field is read and written under mu.
struct RebuildStatus {
  std::mutex mu;
  bool in_progress = false;
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string message;
};

struct SearchDeps {
  db::Pool& pool;
  vec::Repo& vecs;
  llm::ConfigCache& configs;
  CancellationToken ctx;
};

struct SystemDeps {
  db::Pool& pool;
  vec::Repo& vecs;
  llm::ConfigCache& configs;
  knowledge::ArticleRepo& articles;
  RebuildStatus& rebuild;
};

void RegisterConfig(Router& r, MasterKeyState state);
void RegisterKnowledgeBases(Router& r, knowledge::Repo& repo);
void RegisterLLMConfig(Router& r, llm::Repo& repo);
void RegisterPrompts(Router& r, prompt::Repo& repo);
void RegisterGenerations(Router& r, generation::Repo& repo);
void RegisterArticles(Router& r, knowledge::ArticleRepo& repo, CancellationToken ctx);
void RegisterFeeds(Router& r, knowledge::FeedRepo& repo, CancellationToken ctx);
void RegisterImportURL(Router& r, knowledge::HTTPImportRepo& web, CancellationToken ctx);
void RegisterSearch(Router& r, SearchDeps deps);
void RegisterSystem(Router& r, SystemDeps& deps);

// The answer of an import: 425 for duplicate content, the failure envelope
// for any other error, else the article.
void AnswerImport(httplib::Response& res, const knowledge::ImportResult& r);

}  // namespace velmora::kb::api
