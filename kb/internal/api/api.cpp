/*
 * Builds the repositories over one pool, registers the routes on the caller's server and runs the
 * feed scheduler on its own thread. Requests go through the router, which calls IsMasterKeySet for
 * the key state, while handlers and scheduler are given the same cancellation token. The
 * destructor cancels that token and joins the thread.
 */
#include "internal/api/api.hpp"

#include <mutex>

#include "internal/api/handlers.hpp"
#include "velmora/common/log.hpp"

namespace velmora::kb::api {

// Members are built in the order the class declares them, not the order listed here. configs_,
// embedder_ and rebuild_ take their initializers from the class and must stay declared ahead of
// the members that are given them.
Api::Api(httplib::Server& server, std::shared_ptr<db::Pool> pool, std::string token, CancellationToken ctx)
    : pool_(std::move(pool)),
      ctx_(std::move(ctx)),
      knowledge_(pool_),
      llm_(pool_),
      vec_(std::make_shared<vec::Repo>(pool_, vec::kDefaultDim)),
      articles_(pool_, &embedder_, vec_),
      feeds_(pool_, articles_),
      web_(articles_),
      scheduler_(feeds_),
      system_{*pool_, *vec_, configs_, articles_, rebuild_},
      prompts_(std::make_shared<prompt::Repo>(pool_)),
      generations_(pool_),
      generate_(std::make_unique<GenerateHandler>(pool_, configs_, vec_, prompts_, generations_, ctx_)),
      router_(server, std::move(token), [this] { return IsMasterKeySet(); }) {
  // A failure here is only logged, so construction goes on.
  if (auto b = prompts_->EnsureBuiltin(); !b) logf("[kb] ensure builtin prompts: {}", b.error().text());
  RegisterRoutes(server);
  // The scheduler lives with the service context; the destructor joins it.
  scheduler_thread_ = std::thread([this] { scheduler_.Run(ctx_); });
  logf("[kb] RSS feed scheduler started");
}

Api::~Api() {
  // Cancel comes first, or the join could wait for a Run that was never told to stop. Joining here
  // also ends the thread before the members it uses are destroyed.
  ctx_.cancel();
  if (scheduler_thread_.joinable()) scheduler_thread_.join();
}

bool Api::IsMasterKeySet() const {
  std::shared_lock lock(masterKeyLock_);
  return masterKeySet_;
}

void Api::RegisterRoutes(httplib::Server& server) {
  // Recovery: a failure that escapes a handler is logged and answered with
  // HTTP 500 and no body; the server keeps serving.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    // A thrown value not derived from std::exception keeps the text above.
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logf("[kb] recovered from a failing handler: {} {}: {}", req.method, req.path, what);
    res.status = 500;
    res.body.clear();
  });

  Router& r = router_;
  RegisterConfig(r, MasterKeyState{masterKeyLock_, masterKeySet_});
  RegisterKnowledgeBases(r, knowledge_);
  RegisterLLMConfig(r, llm_);

  RegisterImportURL(r, web_, ctx_);
  RegisterArticles(r, articles_, ctx_);
  RegisterFeeds(r, feeds_, ctx_);

  RegisterSearch(r, SearchDeps{*pool_, *vec_, configs_, ctx_});

  RegisterPrompts(r, *prompts_);
  generate_->Register(r);
  RegisterGenerations(r, generations_);

  RegisterSystem(r, system_);
}

}  // namespace velmora::kb::api
