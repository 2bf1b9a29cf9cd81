#include "internal/api/router.hpp"

#include <sodium.h>

#include <regex>
#include <vector>

#include "internal/api/envelope.hpp"

namespace velmora::kb::api {

const std::string& Request::param(const std::string& name) const {
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

namespace {

// "/a/:id/b" -> "/a/([^/]+)/b" and the names in order.
std::string to_regex(const std::string& pattern, std::vector<std::string>& names) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' && (i == 0 || pattern[i - 1] == '/')) {
      size_t end = pattern.find('/', i);
      if (end == std::string::npos) end = pattern.size();
      names.push_back(pattern.substr(i + 1, end - i - 1));
      out += "([^/]+)";
      i = end;
    } else {
      char c = pattern[i++];
      if (std::string_view(".+*?()[]{}|^$\\").find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::handle(const std::string& method, const std::string& pattern, Gate gate, Handler h) {
  std::vector<std::string> names;
  std::string re = to_regex(pattern, names);
  auto wrapped = [names, gate, h = std::move(h), gated = master_key_set_](const httplib::Request& req,
                                                                         httplib::Response& res) {
    if (gate == Gate::MasterKey && !gated()) {
      Notice(res, kNoticeMasterKeyNotSet);
      return;
    }
    Request r{req, {}};
    for (size_t i = 0; i < names.size() && i + 1 < req.matches.size(); ++i) {
      r.params[names[i]] = req.matches[i + 1].str();
    }
    h(r, res);
  };
  if (method == "GET") server_.Get(re, wrapped);
  else if (method == "POST") server_.Post(re, wrapped);
  else if (method == "PUT") server_.Put(re, wrapped);
  else if (method == "DELETE") server_.Delete(re, wrapped);
  else if (method == "PATCH") server_.Patch(re, wrapped);
}

void Router::not_implemented(const std::string& method, const std::string& pattern, Gate gate) {
  std::string what = method + " " + pattern;
  handle(method, pattern, gate, [what](const Request&, httplib::Response& res) {
    Reply(res, 501, "not implemented: " + what);
  });
}

bool TokenMatches(const std::string& token, const std::string& presented) {
  if (token.empty() || presented.size() != token.size()) return false;
  return sodium_memcmp(token.data(), presented.data(), token.size()) == 0;
}

void InstallTokenCheck(httplib::Server& server, std::string token) {
  server.set_pre_routing_handler([token = std::move(token)](const httplib::Request& req, httplib::Response& res) {
    if ((req.method == "GET" || req.method == "HEAD") && (req.path == "/ping" || req.path == "/check")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    std::string presented = req.get_header_value("Authorization");
    if (presented.empty()) presented = req.get_param_value("auth");
    if (TokenMatches(token, presented)) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.body.clear();
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace velmora::kb::api
