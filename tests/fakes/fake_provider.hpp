/*
 * Runs an HTTP server on its own thread and answers like a model provider, so a client can be
 * tested without a network. Each GET or POST is first recorded under a mutex, then answered by the
 * handler set with on(), else by a built-in default, else with 404. Handlers run outside the mutex
 * on the server's worker threads. The factory functions build handlers for fixed, piecewise,
 * stalled or time-stamped answers; the streaming ones watch a shared stop flag so that destruction
 * need not wait for their full duration. They hold a pointer to the provider and must not be used
 * after it is gone.
 */
#pragma once
// An OpenAI-compatible provider stand-in on 127.0.0.1 (port chosen by the
// system): chat whole and streamed, embeddings, images, the model list and
// image downloads, with scripted answers per route and a record of every
// request it received. Header-only so that tests and benchmarks share it.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/test_server.hpp"

namespace velmora::test {

// A copy of what arrived, so it stays valid after the server has dropped the request.
struct ProviderRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;  // the client's port: one per connection
  // Header names compare without regard to case. A missing header and an empty one both give an
  // empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // A body that is not JSON gives a discarded value instead of an exception; test it with
  // is_discarded() or is_object().
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class FakeProvider {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Returns only when the server is running, so a test can connect at once. The port is bound
  // before the thread starts, which makes port() valid from then on.
  explicit FakeProvider(std::string host = "127.0.0.1") : host_(std::move(host)) {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is made, so a client that has its answer will find its
        // request in requests().
        requests_.push_back(ProviderRequest{req.method, req.path, req.body, req.headers, req.remote_port});
        auto it = routes_.find(req.method + " " + req.path);
        // Copies the handler so that it can run without the lock; a slow stream then blocks
        // neither on() nor other requests.
        if (it != routes_.end()) h = it->second;
      }
      if (!h) h = default_route(req.method, req.path);
      if (h) h(req, res);
      else res.status = 404;
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    // httplib closes a connection after this many requests. The high limit leaves reuse to the
    // client, which is what connections_to() measures.
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port(host_);
    velmora::test::end_idle_connections_soon(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeProvider() {
    // Must come before stop(): streaming handlers poll this flag, and the join below has to wait
    // for those still running.
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The server's handlers hold `this`, so the object has to stay where it was built.
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  std::string origin() const { return "http://" + host_ + ":" + std::to_string(port_); }
  // The base URL of the OpenAI-compatible operations.
  std::string base() const { return origin() + "/v1"; }

  // Replaces the answer of one route ("POST /v1/chat/completions").
  void on(const std::string& method, const std::string& path, Handler h) {
    // Applies from the next request on; an answer under way keeps its own copy of the old handler.
    std::lock_guard lock(mu_);
    routes_[method + " " + path] = std::move(h);
  }
  std::vector<ProviderRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<ProviderRequest> requests_to(const std::string& path) const {
    std::vector<ProviderRequest> out;
    // requests() takes the lock and returns a copy, so the loop runs unlocked. Do not call this
    // with mu_ held.
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The connections the requests to `path` came on, each counted once.
  std::size_t connections_to(const std::string& path) const {
    std::set<int> ports;
    // Requests from ports 5001, 5001 and 5002 count as two connections.
    for (auto& r : requests_to(path)) ports.insert(r.remote_port);
    return ports.size();
  }
  // Lets a test's own handler leave its loop when the provider is being destroyed.
  bool stopping() const { return stopping_; }

  // Settings of the default answers.
  std::atomic<int> embed_dim{8};
  // Read by the server threads without a lock, unlike the atomic above, so set it before requests
  // for the list are sent.
  std::vector<std::string> models{"gpt-4o", "text-embedding-3-small", "dall-e-3", "whisper-1"};

  // ---- answers ----

  static Handler Json(int status, nlohmann::json body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    };
  }
  static Handler Raw(int status, std::string body, std::string content_type = "text/plain") {
    return [status, body, content_type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, content_type);
    };
  }
  // {"error": {"message": ..., "type": ...}} with the status.
  static Handler ErrorObject(int status, std::string message, std::string type = "invalid_request_error") {
    return Json(status, {{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}});
  }
  // The body in the given pieces, each written and flushed on its own with
  // a pause between them, so that the client reads them separately.
  Handler Pieces(std::vector<std::string> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(3),
                 std::string content_type = "text/event-stream") {
    return [this, pieces, gap, content_type](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      // Each request gets its own counter, so the handler can serve many requests from the first
      // piece on. It lives on the heap because httplib calls the provider repeatedly and the
      // lambda's own captures are const.
      auto i = std::make_shared<size_t>(0);
      res.set_chunked_content_provider(content_type, [this, pieces, gap, i](size_t, httplib::DataSink& sink) {
        if (*i < pieces.size()) {
          // The pause falls between pieces only; the first goes out at once.
          if (*i > 0) std::this_thread::sleep_for(gap);
          const auto& p = pieces[(*i)++];
          // Returning false aborts the answer, so the client sees a body without its last chunk.
          return stopping_ ? false : sink.write(p.data(), p.size());
        }
        // Writes the last chunk; without it httplib would go on calling the provider.
        sink.done();
        return true;
      });
    };
  }
  // Sends the first pieces, then keeps the answer open without a byte for `stall`.
  Handler Stall(std::vector<std::string> first, std::chrono::milliseconds stall) {
    return [this, first, stall](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      auto i = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/event-stream", [this, first, stall, i](size_t, httplib::DataSink& sink) {
        if (*i < first.size()) {
          const auto& p = first[(*i)++];
          return sink.write(p.data(), p.size());
        }
        // Reached once per answer, after the first pieces, so `stall` counts from the last of
        // them.
        auto until = std::chrono::steady_clock::now() + stall;
        // Ends at shutdown, when the time is up, or when the client has gone, checked every 10 ms.
        // All three lead to done().
        while (!stopping_ && std::chrono::steady_clock::now() < until && sink.is_writable())
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sink.done();
        return true;
      });
    };
  }

  // Sends the first pieces, then writes a keep-alive comment every
  // `interval` for at most `stall`; a failed write means the client closed
  // its request, which `closes_seen` counts.
  Handler StallAlive(std::vector<std::string> first, std::chrono::milliseconds stall,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
    return [this, first, stall, interval](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      auto i = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("text/event-stream",
                                       [this, first, stall, interval, i](size_t, httplib::DataSink& sink) {
                                         if (*i < first.size()) {
                                           const auto& p = first[(*i)++];
                                           return sink.write(p.data(), p.size());
                                         }
                                         auto until = std::chrono::steady_clock::now() + stall;
                                         // A line starting with a colon is a comment in an event
                                         // stream: it keeps the connection busy without delivering
                                         // an event.
                                         static const std::string comment = ": keep-alive\n\n";
                                         while (!stopping_ && std::chrono::steady_clock::now() < until) {
                                           // Sleeping first puts the first comment one interval
                                           // after the last piece. A stall of 200 ms at 50 ms
                                           // gives about four comments.
                                           std::this_thread::sleep_for(interval);
                                           // After the client closes, a write can still succeed
                                           // into the socket buffer, so the count may come an
                                           // interval or more late.
                                           if (!sink.write(comment.data(), comment.size())) {
                                             ++closes_seen;
                                             // Ends this answer, so a request is counted at most
                                             // once.
                                             return false;
                                           }
                                         }
                                         sink.done();
                                         return true;
                                       });
    };
  }
  std::atomic<int> closes_seen{0};

  // Microseconds of the steady clock: the time stamp that Stamped pieces carry.
  static long long NowMicros() {
    // The steady clock has no fixed start, so compare these values only with the same clock on the
    // same machine.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // `n` delta events, each holding "<send time in microseconds>;" and
  // written when it is stamped, `gap` apart (none for zero), then [DONE].
  Handler Stamped(int n, std::chrono::microseconds gap) {
    return [this, n, gap](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      auto i = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/event-stream", [this, n, gap, i](size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        if (*i < n) {
          if (*i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
          ++*i;
          // Stamped after the pause, so the gap does not count towards the measured delay. The ";"
          // lets a reader split stamps that were joined into one text.
          std::string ev = Delta(std::to_string(NowMicros()) + ";");
          return sink.write(ev.data(), ev.size());
        }
        static const std::string done = "data: [DONE]\n\n";
        // With `n` at zero this is the whole answer.
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
    };
  }

  // One streamed event holding a delta.
  static std::string Delta(const std::string& text) {
    // The extra pair of braces makes "choices" an array of one object. dump() keeps the event on
    // one line and escapes line breaks in `text`, which would otherwise end the data line early.
    nlohmann::json ev{{"id", "c1"},
                      {"object", "chat.completion.chunk"},
                      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
    return "data: " + ev.dump() + "\n\n";
  }

 private:
  // Touches neither routes_ nor requests_, so dispatch calls it without the lock. The returned
  // handler parses the body itself.
  Handler default_route(const std::string& method, const std::string& path) {
    if (method == "POST" && path == "/v1/chat/completions") {
      return [this](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        if (j.is_object() && j.value("stream", false)) {
          // "Hello, 世界!" in pieces that cut a data line and a UTF-8 character.
          std::string all = ": keep-alive\n\n" + Delta("Hello") + Delta(", 世界") + "event: ping\ndata: {}\n\n" +
                            Delta("!") + "data: [DONE]\n\n";
          std::vector<std::string> pieces;
          // Cuts by bytes, not characters. The 14-byte comment fills two pieces, so the first
          // event starts with "data: {" in the third; the last piece may be shorter.
          for (size_t i = 0; i < all.size(); i += 7) pieces.push_back(all.substr(i, 7));
          // Builds the handler and runs it at once; it keeps its own copy of the pieces, as the
          // stream is written after this function returns.
          Pieces(pieces, std::chrono::milliseconds(1))(req, res);
          return;
        }
        std::string user;
        // Only the last message is echoed: "hi" comes back as "echo: hi". The usage numbers are
        // constants.
        if (j.is_object() && j.contains("messages") && j["messages"].is_array() && !j["messages"].empty())
          user = j["messages"].back().value("content", "");
        Json(200, {{"id", "c1"},
                   {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "echo: " + user}}}}}},
                   {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 5}, {"total_tokens", 8}}}})(req, res);
      };
    }
    if (method == "POST" && path == "/v1/embeddings") {
      return [this](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        nlohmann::json data = nlohmann::json::array();
        // Read once, so all vectors of one answer have the same length even if a test changes the
        // setting. It must be above zero because of the modulo below.
        int dim = embed_dim;
        // Only an array gets vectors; a plain string as input yields an empty list.
        if (j.is_object() && j["input"].is_array()) {
          for (size_t i = 0; i < j["input"].size(); ++i) {
            std::vector<float> v(static_cast<size_t>(dim), 0.0f);
            // A unit vector whose position follows the input's index: with 8 dimensions input 0
            // sets position 0 and input 9 sets position 1. Inputs 8 apart get equal vectors.
            v[i % v.size()] = 1.0f;
            data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", v}});
          }
        }
        Json(200, {{"object", "list"}, {"data", data}, {"model", j.value("model", "")}})(req, res);
      };
    }
    if (method == "POST" && path == "/v1/images/generations") {
      return [](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        int n = j.is_object() ? j.value("n", 1) : 1;
        nlohmann::json data = nlohmann::json::array();
        // Every image carries the same data, so the answers differ only in number, one if "n" is
        // absent.
        for (int i = 0; i < n; ++i) data.push_back({{"b64_json", "iVBORw0KGgo="}});
        Json(200, {{"created", 1}, {"data", data}})(req, res);
      };
    }
    if (method == "GET" && path == "/v1/models") {
      return [this](const httplib::Request& req, httplib::Response& res) {
        nlohmann::json data = nlohmann::json::array();
        for (const auto& m : models) data.push_back({{"id", m}, {"object", "model"}});
        Json(200, {{"object", "list"}, {"data", data}})(req, res);
      };
    }
    // An empty handler tells dispatch to answer 404.
    return {};
  }

  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the destructor sets it while worker threads read it.
  std::atomic<bool> stopping_{false};
  // Guards routes_ and requests_; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  // In order of arrival and never cleared, so counts cover the provider's whole life.
  std::vector<ProviderRequest> requests_;
};

}  // namespace velmora::test
