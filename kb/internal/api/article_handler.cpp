/*
 * Serves the article routes of a knowledge base: import, list, fetch, delete, status and chunks.
 * Each handler reads its path parameters, calls the article repository and turns the result or
 * error into an answer. Only the import runs under a token tied to its client's connection; the
 * others pass on the service's token.
 */
#include "internal/api/disconnect_watch.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/api/import_body.hpp"
#include "internal/api/paging.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::api {

namespace {

inline constexpr const char* kNoticeDuplicate = "文章已存在（content_hash 重复）";

// An unknown article gets the not-found answer; other errors go out through Failed.
void fail_article(httplib::Response& res, const Error& e) {
  if (e.is(knowledge::ErrArticleNotFound)) return NotFound(res);
  Failed(res, e);
}

}  // namespace

void AnswerImport(httplib::Response& res, const knowledge::ImportResult& r) {
  // Duplicate content is answered with a notice instead of a failure. A result without an error
  // must hold an article, which is dereferenced below.
  if (r.error) {
    if (r.error->is(knowledge::ErrDuplicateContent)) return Notice(res, kNoticeDuplicate);
    return Failed(res, *r.error);
  }
  Ok(res, Json(*r.article));
}

// The handlers keep a reference to repo, so it must outlive the routes; the token is captured by
// copy.
void RegisterArticles(Router& r, knowledge::ArticleRepo& repo, CancellationToken ctx) {
  const std::string base = "/api/v1/knowledge-bases/:id/articles";
  r.handle("POST", base, Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    knowledge::ImportInput in;
    in.KnowledgeBaseID = req.param("id");
    if (in.KnowledgeBaseID.empty()) return BadRequest(res);
    if (!ReadImportBody(req.body(), in) || trim_unicode_space(in.Content).empty()) return BadRequest(res);
    if (in.ContentType.empty()) in.ContentType = "text";
    // The import's token is cancelled when the client hangs up or the service context is
    // cancelled.
    DisconnectWatch watch(req.http, ctx);
    auto imported = repo.Import(watch.token(), std::move(in));
    // The watch ends before the answer is written, since its token matters only to the import.
    watch.stop();
    AnswerImport(res, imported);
  });
  r.handle("GET", base, Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    auto page = PageParam::FromQuery(req.http);
    auto list = repo.List(ctx, req.param("id"), page.Limit(), page.Offset());
    if (!list) return Failed(res, list.error());
    Ok(res, ListPage(list->second, list->first));
  });
  r.handle("GET", base + "/:aid", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    auto a = repo.Get(ctx, req.param("aid"));
    if (!a) return fail_article(res, a.error());
    Ok(res, Json(*a));
  });
  r.handle("DELETE", base + "/:aid", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    if (auto s = repo.Delete(ctx, req.param("aid")); !s) return fail_article(res, s.error());
    Ok(res);
  });
  r.handle("GET", base + "/:aid/status", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    const std::string& aid = req.param("aid");
    auto s = repo.Status(ctx, aid);
    if (!s) return fail_article(res, s.error());
    Ok(res, Json{{"id", aid}, {"status", *s}});
  });
  r.handle("GET", base + "/:aid/chunks", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    auto rows = repo.Chunks(ctx, req.param("aid"));
    if (!rows) return Failed(res, rows.error());
    // No rows gives a plain success without a list, not an empty array.
    if (rows->empty()) return Ok(res);
    Json list = Json::array();
    for (const auto& c : *rows) list.push_back(Json(c));
    Ok(res, list);
  });
}

}  // namespace velmora::kb::api
