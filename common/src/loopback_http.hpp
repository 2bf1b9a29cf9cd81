#pragma once
// The HTTP client's own transport for plain http to loopback services: an
// HTTP/1.1 client over non-blocking sockets and poll, with connections kept
// per origin, so that talking to the local services never loads libcurl.
// It gives callers what the libcurl path gives for the same answer: the same
// callbacks in the same order, and the same error kinds, texts and codes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "velmora/common/expected.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::loopback_http {

// The origin ("http://127.0.0.1:8910") of a plain http URL to a loopback
// host; empty for any other.
std::string origin_of(std::string_view url);

// Where a request over this transport goes, from its URL.
struct Target {
  std::string origin;       // "http://127.0.0.1:8910"
  std::string host;         // "127.0.0.1", "::1" or "localhost"
  std::string host_header;  // "127.0.0.1:8910", "[::1]:8910"
  int port = 0;
  std::string path;  // the request target: path and query
};

// The target of `req` when it goes over this transport: plain http to a
// loopback host at an explicit port, with a URL that libcurl would send as
// it stands, no proxy and nothing that needs libcurl (redirects to follow,
// an Expect header of the caller's); nothing for any other request.
std::optional<Target> route(const HttpRequest& req);

class Call {
 public:
  // `target`: route(req). `form`: the content type and body of a multipart
  // request.
  Call(const HttpRequest& req, Target target, std::optional<std::pair<std::string, std::string>> form);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Connects (or takes a kept connection) and sends the request.
  void start();
  // Reads the answer; once only.
  expected<HttpResponse, HttpError> finish();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace velmora::loopback_http
