// Feed routes of a knowledge base, and the import of an article from a web
// page.
#include "internal/api/binding.hpp"
#include "internal/api/disconnect_watch.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/api/paging.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::api {

namespace {

// Serves the routes that address one feed by its id, where an unknown feed becomes a 404 envelope.
// Creating and listing call Failed directly.
void fail_feed(httplib::Response& res, const Error& e) {
  if (e.is(knowledge::ErrFeedNotFound)) return NotFound(res);
  Failed(res, e);
}

// The body of the create route, and also the body of the manual fetch route, which uses only the
// two chunk fields through split().
struct CreateFeedReq {
  std::string url, title, description;
  std::int64_t interval_minutes = 0;
  bool fetch_now = false;
  std::int64_t chunk_size = 0, chunk_overlap = 0;

  bool bind(const std::string& body) {
    Binder b(body);
    b.str("url", url)
        .str("title", title)
        .str("description", description)
        .i64("interval_minutes", interval_minutes)
        .boolean("fetch_now", fetch_now)
        .i64("chunk_size", chunk_size)
        .i64("chunk_overlap", chunk_overlap);
    return b.ok();
  }
  document::SplitConfig split() const { return {chunk_size, chunk_overlap}; }
};

}  // namespace

void RegisterFeeds(Router& r, knowledge::FeedRepo& repo, CancellationToken ctx) {
  const std::string base = "/api/v1/knowledge-bases/:id/feeds";
  r.handle("POST", base, Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    CreateFeedReq in;
    // The trimmed copy serves only the emptiness test, so a url of blanks is refused while Create
    // gets the url exactly as it was sent.
    if (!in.bind(req.body()) || trim_unicode_space(in.url).empty()) return BadRequest(res);
    auto feed = repo.Create(ctx, req.param("id"), in.url, in.title, in.description, in.interval_minutes);
    if (!feed) return Failed(res, feed.error());
    if (!in.fetch_now) return Ok(res, Json(*feed));
    // The feed has been created by now, and nothing here removes it when the fetch fails: the
    // answer is then a 500 envelope, not the feed. This fetch runs under the service's ctx, so a
    // client that leaves does not cancel it.
    auto fetched = repo.FetchNow(ctx, feed->id, in.split());
    if (!fetched) return Failed(res, fetched.error());
    Ok(res, Json(*fetched));
  });
  r.handle("GET", base, Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    auto page = PageParam::FromQuery(req.http);
    auto list = repo.List(ctx, req.param("id"), page.Limit(), page.Offset());
    if (!list) return Failed(res, list.error());
    // List gives the rows first and the total second, the reverse of the order ListPage takes them
    // in.
    Ok(res, ListPage(list->second, list->first));
  });
  r.handle("GET", base + "/:fid", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    auto feed = repo.Get(ctx, req.param("fid"));
    if (!feed) return fail_feed(res, feed.error());
    Ok(res, Json(*feed));
  });
  r.handle("DELETE", base + "/:fid", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    if (auto s = repo.Delete(ctx, req.param("fid")); !s) return fail_feed(res, s.error());
    Ok(res);
  });
  r.handle("PUT", base + "/:fid/enabled", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    bool enabled = false;
    if (!Binder(req.body()).boolean("enabled", enabled).ok()) return BadRequest(res);
    auto feed = repo.SetEnabled(ctx, req.param("fid"), enabled);
    if (!feed) return fail_feed(res, feed.error());
    Ok(res, Json(*feed));
  });
  r.handle("POST", base + "/:fid/fetch", Gate::MasterKey, [&repo, ctx](const Request& req, httplib::Response& res) {
    CreateFeedReq in;
    // A body that does not bind is no error here. The struct is reset because fields bound before
    // the failure could otherwise remain; split() then yields {0, 0}.
    if (!in.bind(req.body())) in = CreateFeedReq{};
    DisconnectWatch watch(req.http, ctx);
    // The fetch gets the watch's token, not ctx, so it is cancelled when the client leaves as well
    // as when the service ends.
    auto fetched = repo.FetchNow(watch.token(), req.param("fid"), in.split());
    // The watch is needed only while nothing is written; it ends before the answer is filled in,
    // for success and failure alike.
    watch.stop();
    if (!fetched) return fail_feed(res, fetched.error());
    Ok(res, Json(*fetched));
  });
}

void RegisterImportURL(Router& r, knowledge::HTTPImportRepo& web, CancellationToken ctx) {
  r.handle("POST", "/api/v1/knowledge-bases/:id/articles/import-url", Gate::MasterKey,
           [&web, ctx](const Request& req, httplib::Response& res) {
             const std::string& kb = req.param("id");
             if (kb.empty()) return BadRequest(res);
             std::string url, title, content_type;
             std::int64_t chunk_size = 0, chunk_overlap = 0;
             Binder b(req.body());
             b.str("url", url)
                 .str("title", title)
                 .str("content_type", content_type)
                 .i64("chunk_size", chunk_size)
                 .i64("chunk_overlap", chunk_overlap);
             if (!b.ok() || trim_unicode_space(url).empty()) return BadRequest(res);
             // The watch starts only after the body has passed its checks, so refused requests
             // never register a connection.
             DisconnectWatch watch(req.http, ctx);
             auto imported = web.ImportURL(watch.token(), kb, url, title, content_type, chunk_size, chunk_overlap);
             watch.stop();
             AnswerImport(res, imported);
           });
}

}  // namespace velmora::kb::api
