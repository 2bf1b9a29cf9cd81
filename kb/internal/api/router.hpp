#pragma once
// The request router of the API on cpp-httplib. Routes are matched on the
// raw request target, segment by segment, and only the segments a route
// captures (":name") are percent-decoded, so an encoded "/" never moves a
// request to another route. Every path but GET /ping and /check needs the
// token; a gated route answers the master-key notice until the key is set.
#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace velmora::kb::api {

struct Request {
  const httplib::Request& http;
  std::map<std::string, std::string> params;  // path parameters by name, decoded
  std::string content;                        // the request body

  const std::string& param(const std::string& name) const;
  const std::string& body() const { return content; }
};

using Handler = std::function<void(const Request&, httplib::Response&)>;

enum class Gate { None, MasterKey };

class Router {
 public:
  // Installs the frame on `server`: GET /ping and /check, the token check
  // and the dispatch to the routes registered below.
  Router(httplib::Server& server, std::string token, std::function<bool()> master_key_set);

  void handle(const std::string& method, const std::string& pattern, Gate gate, Handler h);
  // A route whose handler is not built yet: a clear failure in the envelope.
  void not_implemented(const std::string& method, const std::string& pattern, Gate gate);

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

// True when `presented` equals the token exactly (constant time).
bool TokenMatches(const std::string& token, const std::string& presented);

// The percent-decoding of one captured path segment ("+" stays "+"; a "%"
// not followed by two hex digits stays as it is).
std::string DecodeSegment(std::string_view raw);

}  // namespace velmora::kb::api
