#pragma once
// Routes of the API on cpp-httplib: patterns with ":name" segments, and the
// master-key gate for the gated groups. The token check runs before routing
// for every path but GET /ping and /check.
#include <httplib.h>

#include <functional>
#include <map>
#include <string>

namespace velmora::kb::api {

struct Request {
  const httplib::Request& http;
  std::map<std::string, std::string> params;  // path parameters by name

  const std::string& param(const std::string& name) const;
  const std::string& body() const { return http.body; }
};

using Handler = std::function<void(const Request&, httplib::Response&)>;

enum class Gate { None, MasterKey };

class Router {
 public:
  Router(httplib::Server& server, std::function<bool()> master_key_set)
      : server_(server), master_key_set_(std::move(master_key_set)) {}

  void handle(const std::string& method, const std::string& pattern, Gate gate, Handler h);
  // A route whose handler is not built yet: a clear failure in the envelope.
  void not_implemented(const std::string& method, const std::string& pattern, Gate gate);

 private:
  httplib::Server& server_;
  std::function<bool()> master_key_set_;
};

// Installs the token check: HTTP 401 with an empty body unless the
// Authorization header (or, when it is absent or empty, the query `auth`)
// equals the token exactly.
void InstallTokenCheck(httplib::Server& server, std::string token);
bool TokenMatches(const std::string& token, const std::string& presented);

}  // namespace velmora::kb::api
