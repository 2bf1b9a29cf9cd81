#pragma once
// The HTTP API of the service: builds the repositories once over the pool
// and registers every route with its guards on the server.
#include <httplib.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "internal/api/generate_handler.hpp"
#include "internal/api/handlers.hpp"
#include "internal/api/lazy_embedder.hpp"
#include "internal/api/router.hpp"
#include "internal/db/pool.hpp"
#include "internal/generation/history.hpp"
#include "internal/knowledge/article.hpp"
#include "internal/knowledge/feed_scheduler.hpp"
#include "internal/knowledge/repo.hpp"
#include "internal/llm/repo.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/vec/repo.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::api {

class Api {
 public:
  // Registers everything on `server`; `ctx` is the service's background context.
  Api(httplib::Server& server, std::shared_ptr<db::Pool> pool, std::string token, CancellationToken ctx);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  // Stops the feed scheduler (by cancelling `ctx`) and waits for it.
  ~Api();

  bool IsMasterKeySet() const;
  Router& router() { return router_; }

 private:
  void RegisterRoutes(httplib::Server& server);

  std::shared_ptr<db::Pool> pool_;
  CancellationToken ctx_;
  mutable std::shared_mutex masterKeyLock_;
  bool masterKeySet_ = false;

  knowledge::Repo knowledge_;
  llm::Repo llm_;
  llm::ConfigCache configs_{llm_, pool_};
  LazyEmbedder embedder_{configs_};
  std::shared_ptr<vec::Repo> vec_;
  knowledge::ArticleRepo articles_;
  knowledge::FeedRepo feeds_;
  knowledge::HTTPImportRepo web_;
  knowledge::FeedScheduler scheduler_;
  std::thread scheduler_thread_;
  RebuildStatus rebuild_;
  SystemDeps system_;

  // Generation: templates, history and the routes that use them.
  std::shared_ptr<prompt::Repo> prompts_;
  generation::Repo generations_;
  std::unique_ptr<GenerateHandler> generate_;
  Router router_;
};

}  // namespace velmora::kb::api
