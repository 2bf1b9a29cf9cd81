/*
 * Serves the generation history for reading: a filtered, paged list and its statistics. Both
 * routes read "since" through since_of, so it means the same in each, and both are registered with
 * Gate::None, without the master key gate.
 */
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/api/paging.hpp"

namespace velmora::kb::api {

namespace {
std::optional<Timestamp> since_of(const httplib::Request& req) {
  return generation::ParseSince(req.get_param_value("since"));
}
}  // namespace

void RegisterGenerations(Router& r, generation::Repo& repo) {
  const std::string base = "/api/v1/generations";
  r.handle("GET", base, Gate::None, [&repo](const Request& req, httplib::Response& res) {
    PageParam page = PageParam::FromQuery(req.http);
    generation::Filter f;
    // httplib returns an empty string for an absent parameter, so a filter left out reaches List
    // as "".
    f.knowledge_base_id = req.http.get_param_value("knowledge_base_id");
    f.type = req.http.get_param_value("type");
    f.status = req.http.get_param_value("status");
    f.since = since_of(req.http);
    std::int64_t limit = page.Limit();
    auto rows = repo.List(f, limit, page.Offset());
    if (!rows) return Failed(res, rows.error());
    auto& [list, total] = *rows;
    Json data = ListPage(total, list);
    // The total is repeated beside the page size and number; size is the same limit the query
    // used.
    data["page"] = Json{{"total", total}, {"size", limit}, {"current", page.Current()}};
    Ok(res, data);
  });
  r.handle("GET", base + "/stats", Gate::None, [&repo](const Request& req, httplib::Response& res) {
    auto s = repo.Stats(since_of(req.http));
    if (!s) return Failed(res, s.error());
    Ok(res, Json(*s));
  });
}

}  // namespace velmora::kb::api
