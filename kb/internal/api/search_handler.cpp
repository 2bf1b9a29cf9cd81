/*
 * Answers a search in one knowledge base: the query text is embedded with the latest stored model
 * configuration, and the vector is matched against that base. Input and configuration are checked
 * before any of this work, and each failing step answers and returns at once.
 */
#include "internal/api/binding.hpp"
#include "internal/api/disconnect_watch.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/knowledge/search.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::api {

void RegisterSearch(Router& r, SearchDeps deps) {
  r.handle("POST", "/api/v1/knowledge-bases/:id/search", Gate::MasterKey,
           [deps](const Request& req, httplib::Response& res) {
             const std::string& kb = req.param("id");
             std::string query;
             std::int64_t top_k = 0;
             double threshold = 0;
             Binder b(req.body());
             b.str("query", query).i64("top_k", top_k).f64("threshold", threshold);
             if (kb.empty() || !b.ok() || trim_unicode_space(query).empty()) return BadRequest(res);
             // The initial 0 stands for "not given", so an absent top_k ends as 5, just as 0 or -3
             // does; the threshold is passed on unchanged.
             if (top_k <= 0) top_k = 5;

             auto cfg = deps.configs.Latest();
             if (!cfg) {
               if (cfg.error().is(llm::ErrLLMConfigNotFound)) return Notice(res, kNoticeNoLLMConfig);
               return Failed(res, cfg.error());
             }
             DisconnectWatch watch(req.http, deps.ctx);
             const CancellationToken& ctx = watch.token();
             if (auto d = deps.vecs.EnsureDim(ctx, cfg->embed_dim); !d)
               return Failed(res, d.error().wrap("ensure vec dim"));
             auto client = embedding::New(&*cfg);
             if (!client) return Failed(res, client.error());
             auto v = (*client)->Embed(ctx, query);
             if (!v) return Failed(res, v.error());
             auto found = knowledge::SearchInBase(deps.pool, deps.vecs, ctx, kb, *v, top_k, threshold);
             // Stopped before the result is looked at, so neither the error nor the list is
             // written with the watch running.
             watch.stop();
             if (!found) return Failed(res, found.error());
             // Made an array up front so that a search without hits answers an empty list.
             Json list = Json::array();
             for (const auto& hit : *found) list.push_back(Json(hit));
             Ok(res, list);
           });
}

}  // namespace velmora::kb::api
