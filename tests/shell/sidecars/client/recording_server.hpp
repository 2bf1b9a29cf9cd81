#pragma once
// An HTTP server on 127.0.0.1 (port 0) that records every raw request and
// answers with a scripted status, content type and body. Routes may be
// scripted apart (matched by method and target prefix, first script first):
// their bodies go out piece by piece, each flushed, with pauses between
// them, and may then stall (held open until released) or be cut (the
// connection dropped before the body's end). With a required token, any
// other Authorization gets 401 with an empty body, as velmora_kb answers.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace velmora::test {

struct RawRequest {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;  // a multipart body, as parsed
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Scripted {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};  // before each piece but the first
  bool stall = false;
  bool cut = false;
};

// "data: <record>\n\n" of a rebuild stream, and the blocks of a generation.
inline std::string rebuild_record(const std::string& type, int current, int total, const std::string& message) {
  return "data: {\"type\":\"" + type + "\",\"current\":" + std::to_string(current) +
         ",\"total\":" + std::to_string(total) + ",\"message\":\"" + message + "\"}\n\n";
}
inline std::string envelope(int code, const std::string& msg, const std::string& data = "null") {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\",\"data\":" + data + "}";
}

class RecordingServer {
 public:
  RecordingServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> g(mu_);
      requests_.push_back({req.method, req.target, req.headers, req.body, req.files});
      cv_.notify_all();
      if (token_ && req.get_header_value("Authorization") != *token_) {
        res.status = 401;
        return;
      }
      for (const auto& [key, s] : scripts_) {
        if ((req.method + " " + req.target).rfind(key, 0) != 0) continue;
        res.status = s.status;
        Scripted copy = s;
        // A release that comes after the request was recorded lets it go.
        int round = release_round_;
        res.set_chunked_content_provider(copy.content_type, [this, copy, round](size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < copy.pieces.size(); ++i) {
            if (i > 0 && copy.gap.count() > 0 && wait_stop(copy.gap)) return false;
            if (!sink.write(copy.pieces[i].data(), copy.pieces[i].size())) return false;
          }
          if (copy.stall) wait_release(round);
          if (copy.cut) return false;
          sink.done();
          return true;
        });
        return;
      }
      res.status = status_;
      res.set_content(body_, content_type_.c_str());
    };
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    srv_.Put(".*", handler);
    srv_.Delete(".*", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    velmora::test::end_idle_connections_soon(srv_);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    srv_.stop();
    thread_.join();
  }

  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // `key` is "METHOD /target-prefix".
  void script(std::string key, Scripted s) {
    std::lock_guard<std::mutex> g(mu_);
    scripts_.emplace_back(std::move(key), std::move(s));
  }
  void require_token(std::string token) {
    std::lock_guard<std::mutex> g(mu_);
    token_ = std::move(token);
  }
  // Lets every stalled answer go on (to its end or its cut).
  void release_stalls() {
    std::lock_guard<std::mutex> g(mu_);
    ++release_round_;
    cv_.notify_all();
  }
  bool wait_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, limit, [&] { return requests_.size() >= n; });
  }
  std::vector<RawRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  RawRequest last() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.empty() ? RawRequest{} : requests_.back();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  // True when the server stops during the wait.
  bool wait_stop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, d, [&] { return stopping_; });
  }
  void wait_release(int round) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stopping_ || release_round_ != round; });
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  std::vector<std::pair<std::string, Scripted>> scripts_;
  std::optional<std::string> token_;
  bool stopping_ = false;
  int release_round_ = 0;
  int status_ = 200;
  std::string body_ = R"({"code":0,"msg":"","data":null})";
  std::string content_type_ = "application/json";
};

}  // namespace velmora::test
