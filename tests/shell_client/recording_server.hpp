/*
 * Plays the remote side for client tests. Four HTTP methods share one catch-all handler that runs
 * on the server's own threads, so the recorded requests and the scripted answer are guarded by one
 * mutex. An answer set by a test stays in force for later requests until it is replaced, and must
 * therefore be set before the call it is meant for.
 */
#pragma once
// An HTTP server on 127.0.0.1 (port 0) that records every raw request and
// answers with a scripted status, content type and body.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct RawRequest {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;
  httplib::MultipartFormDataMap files;  // a multipart body, as parsed
  // An absent header and an empty one both give "". The lookup ignores case.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RecordingServer {
 public:
  RecordingServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back({req.method, req.target, req.headers, req.body, req.files});
      res.status = status_;
      res.set_content(body_, content_type_.c_str());
    };
    for (auto* m : {"GET", "POST", "PUT", "DELETE"}) {
      std::string method = m;
      if (method == "GET") srv_.Get(".*", handler);
      if (method == "POST") srv_.Post(".*", handler);
      if (method == "PUT") srv_.Put(".*", handler);
      if (method == "DELETE") srv_.Delete(".*", handler);
    }
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The port is bound before this thread starts, so it is known early. The wait below matters
    // too: stop() has no effect on a server that is not yet running.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    srv_.stop();
    thread_.join();
  }

  void answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard<std::mutex> g(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  std::vector<RawRequest> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  // With nothing recorded this gives a blank request, whose method is empty.
  RawRequest last() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_.empty() ? RawRequest{} : requests_.back();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<RawRequest> requests_;
  int status_ = 200;
  std::string body_ = R"({"code":0,"msg":"","data":null})";
  std::string content_type_ = "application/json";
};

}  // namespace velmora::test
