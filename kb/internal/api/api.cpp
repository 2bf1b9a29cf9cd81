#include "internal/api/api.hpp"

#include <mutex>

#include "internal/api/handlers.hpp"
#include "velmora/common/log.hpp"

namespace velmora::kb::api {

Api::Api(httplib::Server& server, std::shared_ptr<db::Pool> pool, std::string token, CancellationToken ctx)
    : pool_(std::move(pool)),
      ctx_(std::move(ctx)),
      knowledge_(pool_),
      llm_(pool_),
      vec_(std::make_shared<vec::Repo>(pool_, vec::kDefaultDim)),
      articles_(pool_, &embedder_, vec_),
      system_{*pool_, *vec_, configs_, articles_, rebuild_},
      router_(server, std::move(token), [this] { return IsMasterKeySet(); }) {
  RegisterRoutes(server);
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

  const Gate M = Gate::MasterKey, T = Gate::None;
  // Routes whose handlers come with their own units.

  const std::string arts = "/api/v1/knowledge-bases/:id/articles";
  r.not_implemented("POST", arts + "/import-url", M);
  RegisterArticles(r, articles_, ctx_);

  const std::string feeds = "/api/v1/knowledge-bases/:id/feeds";
  r.not_implemented("POST", feeds, M);
  r.not_implemented("GET", feeds, M);
  r.not_implemented("GET", feeds + "/:fid", M);
  r.not_implemented("DELETE", feeds + "/:fid", M);
  r.not_implemented("PUT", feeds + "/:fid/enabled", M);
  r.not_implemented("POST", feeds + "/:fid/fetch", M);

  RegisterSearch(r, SearchDeps{*pool_, *vec_, configs_, ctx_});

  r.not_implemented("POST", "/api/v1/prompts", T);
  r.not_implemented("GET", "/api/v1/prompts", T);
  r.not_implemented("GET", "/api/v1/prompts/:id", T);
  r.not_implemented("DELETE", "/api/v1/prompts/:id", T);

  for (const char* g : {"title", "title/stream", "summary", "summary/stream", "assist", "assist/stream",
                        "image-prompts", "image"}) {
    r.not_implemented("POST", std::string("/api/v1/generate/") + g, M);
  }

  r.not_implemented("GET", "/api/v1/generations", T);
  r.not_implemented("GET", "/api/v1/generations/stats", T);

  RegisterSystem(r, system_);
}

}  // namespace velmora::kb::api
