/*
 * Registers the routes that create, list, read and delete prompt templates in the repo, which must
 * outlive the handlers that capture it by reference. The routes that take an id answer not-found
 * through fail_tpl; create and list report their errors as plain failures.
 */
#include "internal/api/binding.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"

namespace velmora::kb::api {

namespace {
void fail_tpl(httplib::Response& res, const Error& e) {
  if (e.is(prompt::ErrTemplateNotFound)) return NotFound(res);
  Failed(res, e);
}
}  // namespace

void RegisterPrompts(Router& r, prompt::Repo& repo) {
  const std::string base = "/api/v1/prompts";
  r.handle("POST", base, Gate::None, [&repo](const Request& req, httplib::Response& res) {
    std::string name, platform, text;
    Binder b(req.body());
    // Name and template text are required, while an empty platform is passed on to Create.
    if (!b.str("name", name).str("platform", platform).str("template", text).ok() || name.empty() || text.empty())
      return BadRequest(res);
    auto t = repo.Create(name, platform, text);
    if (!t) return Failed(res, t.error());
    Ok(res, Json(*t));
  });
  r.handle("GET", base, Gate::None, [&repo](const Request&, httplib::Response& res) {
    auto list = repo.List();
    if (!list) return Failed(res, list.error());
    // Made an array up front, so that an empty list answers as [] and not null.
    Json data = Json::array();
    for (const auto& t : *list) data.push_back(Json(t));
    Ok(res, data);
  });
  r.handle("GET", base + "/:id", Gate::None, [&repo](const Request& req, httplib::Response& res) {
    auto t = repo.Get(req.param("id"));
    if (!t) return fail_tpl(res, t.error());
    Ok(res, Json(*t));
  });
  r.handle("DELETE", base + "/:id", Gate::None, [&repo](const Request& req, httplib::Response& res) {
    if (auto d = repo.Delete(req.param("id")); !d) return fail_tpl(res, d.error());
    Ok(res);
  });
}

}  // namespace velmora::kb::api
