/*
 * Registers the routes that create, list, read, change and delete knowledge bases in the repo. A
 * handler reads its input, calls the repo and answers with the result or the failure. bind_kb
 * guards both routes that take a body, and fail_kb turns an unknown id into a not-found answer.
 */
#include "internal/api/binding.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/api/paging.hpp"

namespace velmora::kb::api {

namespace {
// name and description of createKBReq / updateKBReq; false when it does not bind.
bool bind_kb(const Request& req, std::string& name, std::string& description) {
  Binder b(req.body());
  // An empty name is refused even when the body binds; an empty description is let through.
  return b.str("name", name).str("description", description).ok() && !name.empty();
}

void fail_kb(httplib::Response& res, const Error& e) {
  if (e.is(knowledge::ErrKnowledgeBaseNotFound)) return NotFound(res);
  Failed(res, e);
}
}  // namespace

// The handlers capture `repo` by reference, so it must outlive the server that runs them.
void RegisterKnowledgeBases(Router& r, knowledge::Repo& repo) {
  const std::string base = "/api/v1/knowledge-bases";
  r.handle("POST", base, Gate::None, [&repo](const Request& req, httplib::Response& res) {
    std::string name, description;
    if (!bind_kb(req, name, description)) return BadRequest(res);
    auto kb = repo.Create(name, description);
    if (!kb) return Failed(res, kb.error());
    Ok(res, Json(*kb));
  });
  r.handle("GET", base, Gate::None, [&repo](const Request& req, httplib::Response& res) {
    auto page = PageParam::FromQuery(req.http);
    auto list = repo.List(page.Limit(), page.Offset());
    if (!list) return Failed(res, list.error());
    Ok(res, ListPage(list->second, list->first));
  });
  r.handle("GET", base + "/:id", Gate::None, [&repo](const Request& req, httplib::Response& res) {
    auto kb = repo.Get(req.param("id"));
    if (!kb) return fail_kb(res, kb.error());
    Ok(res, Json(*kb));
  });
  r.handle("PUT", base + "/:id", Gate::None, [&repo](const Request& req, httplib::Response& res) {
    std::string name, description;
    if (!bind_kb(req, name, description)) return BadRequest(res);
    // Both fields are passed on as bound; the stored row is not read first to fill in a missing
    // description.
    auto kb = repo.Update(req.param("id"), name, description);
    if (!kb) return fail_kb(res, kb.error());
    Ok(res, Json(*kb));
  });
  r.handle("DELETE", base + "/:id", Gate::None, [&repo](const Request& req, httplib::Response& res) {
    if (auto s = repo.Delete(req.param("id")); !s) return fail_kb(res, s.error());
    Ok(res);
  });
}

}  // namespace velmora::kb::api
