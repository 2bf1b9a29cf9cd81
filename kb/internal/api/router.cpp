/*
 * Does its own routing on top of httplib. The pre-routing hook, before(), answers the open paths,
 * checks the token and finds the route; GET and HEAD are run there, while POST, PUT, PATCH and
 * DELETE go on to with_body, which reads the body and matches again. Both end in dispatch, which
 * checks the gate and calls the handler. The hooks share one Table, filled through handle() before
 * the server starts, where an earlier route wins over a later one.
 */
#include "internal/api/router.hpp"

#include <sodium.h>

#include <vector>

#include "internal/api/envelope.hpp"
#include "internal/bootstrap/http_server.hpp"

namespace velmora::kb::api {

// An absent name gives a reference to one static empty string; a found value lasts as long as the
// request's params.
const std::string& Request::param(const std::string& name) const {
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

namespace {

constexpr size_t kMaxBody = 64ull << 20;

// The pieces are views into `path`, which must outlive them. Empty ones are kept: "/a/" gives "a"
// and "", so it does not match the pattern "/a".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  size_t i = 1;
  for (;;) {
    size_t end = path.find('/', i);
    out.push_back(path.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return out;
}

// The path of the raw request target, without its query.
std::string_view raw_path(const httplib::Request& req) {
  std::string_view t = req.target;
  return t.substr(0, t.find('?'));
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_chunked(const httplib::Request& req) {
  return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

}  // namespace

// "%41" becomes 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex escape such as "%4" stays
// as written, and so does a plus sign.
std::string DecodeSegment(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

struct Router::Table {
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // ":name" captures
    Gate gate;
    Handler handler;
  };
  std::string token;
  std::function<bool()> master_key_set;
  std::vector<Route> routes;  // filled before the server starts, read only after

  // The first route for the method and raw path, with its decoded captures.
  const Route* match(const std::string& method, std::string_view path,
                     std::map<std::string, std::string>& params) const {
    const std::string& m = method == "HEAD" ? std::string("GET") : method;
    auto parts = split_path(path);
    for (const auto& r : routes) {
      if (r.method != m || r.segments.size() != parts.size()) continue;
      // Handed over on a full match, so a route that fails at a later segment leaves no captures
      // behind.
      std::map<std::string, std::string> captured;
      bool ok = true;
      for (size_t i = 0; i < parts.size() && ok; ++i) {
        const auto& seg = r.segments[i];
        if (!seg.empty() && seg[0] == ':') {
          ok = !parts[i].empty();
          // Decoded after the split, so "a%2Fb" is one segment and reaches the handler as "a/b".
          if (ok) captured[seg.substr(1)] = DecodeSegment(parts[i]);
        } else {
          ok = seg == parts[i];
        }
      }
      if (ok) {
        params = std::move(captured);
        return &r;
      }
    }
    return nullptr;
  }

  void dispatch(const Route& route, Request& r, httplib::Response& res) const {
    bootstrap::RequestRead();
    // Asked at each request, as the key can be set while the server runs.
    if (route.gate == Gate::MasterKey && !master_key_set()) return Notice(res, kNoticeMasterKeyNotSet);
    route.handler(r, res);
  }

  // Before routing: the open paths, the token, then the route; routes whose
  // method carries no body are answered here.
  httplib::Server::HandlerResponse before(const httplib::Request& req, httplib::Response& res) const {
    using HR = httplib::Server::HandlerResponse;
    std::string_view path = raw_path(req);
    bool get = req.method == "GET" || req.method == "HEAD";
    if (get && (path == "/ping" || path == "/check")) {
      res.status = 200;
      return HR::Handled;
    }
    std::string presented = req.get_header_value("Authorization");
    // The query key counts when the header is empty; it does not make up for a wrong header.
    if (presented.empty()) presented = req.get_param_value("auth");
    if (!TokenMatches(token, presented)) {
      res.status = 401;
      return HR::Handled;
    }
    std::map<std::string, std::string> params;
    const Route* route = match(req.method, path, params);
    if (route == nullptr) {
      res.status = 404;
      return HR::Handled;
    }
    if (!get) return HR::Unhandled;  // the body is read first, below
    Request r{req, std::move(params), {}};
    dispatch(*route, r, res);
    return HR::Handled;
  }

  // A route of a method with a body. No Content-Length (and no chunked
  // transfer) means an empty body; the body is read whatever its type.
  void with_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) const {
    // Matched once more, because the captures found in before() are not carried over to this call.
    std::map<std::string, std::string> params;
    const Route* route = match(req.method, raw_path(req), params);
    if (route == nullptr) {
      res.status = 404;
      return;
    }
    std::string body;
    if (req.is_multipart_form_data()) {
      // No route takes a form; the unread body ends the connection.
      res.set_header("Connection", "close");
      return BadRequest(res);
    }
    if (req.has_header("Content-Length") || is_chunked(req)) {
      bool too_large = false;
      bool ok = reader([&](const char* data, size_t n) {
        // Checked before appending, so `body` never grows past the cap; returning false stops the
        // reader.
        if (body.size() + n > kMaxBody) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (!ok) {
        // The status can be 413 already from httplib's own limit. Part of the body may be unread,
        // so the connection is not kept for another request.
        if (too_large || res.status == 413) {
          res.status = 413;
          res.set_header("Connection", "close");
          return;
        }
        res.set_header("Connection", "close");
        return BadRequest(res);
      }
    }
    Request r{req, std::move(params), std::move(body)};
    dispatch(*route, r, res);
  }
};

Router::Router(httplib::Server& server, std::string token, std::function<bool()> master_key_set)
    : table_(std::make_shared<Table>()) {
  table_->token = std::move(token);
  table_->master_key_set = std::move(master_key_set);
  // The hooks hold the table by shared pointer and not through `this`, so they do not depend on
  // the Router's lifetime.
  auto table = table_;
  server.set_pre_routing_handler(
      [table](const httplib::Request& req, httplib::Response& res) { return table->before(req, res); });
  auto body = [table](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    table->with_body(req, res, reader);
  };
  // Handlers of this form get the body unread, which lets with_body apply its cap. The pattern
  // takes every path, since match() decides.
  server.Post(".*", body);
  server.Put(".*", body);
  server.Patch(".*", body);
  server.Delete(".*", body);
}

void Router::handle(const std::string& method, const std::string& pattern, Gate gate, Handler h) {
  Table::Route route{method, {}, gate, std::move(h)};
  for (auto seg : split_path(pattern)) route.segments.emplace_back(seg);
  table_->routes.push_back(std::move(route));
}

// Goes through handle(), so the token and the gate still come before the 501.
void Router::not_implemented(const std::string& method, const std::string& pattern, Gate gate) {
  std::string what = method + " " + pattern;
  handle(method, pattern, gate,
         [what](const Request&, httplib::Response& res) { Reply(res, 501, "not implemented: " + what); });
}

bool TokenMatches(const std::string& token, const std::string& presented) {
  // An empty configured token matches nothing, so all but the open paths then answer 401.
  // sodium_memcmp needs equal lengths, and its time does not depend on where the bytes differ.
  if (token.empty() || presented.size() != token.size()) return false;
  return sodium_memcmp(token.data(), presented.data(), token.size()) == 0;
}

}  // namespace velmora::kb::api
