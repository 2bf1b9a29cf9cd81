#pragma once
// A release-server stand-in on 127.0.0.1 (port chosen by the system): files
// served whole or in paced chunks, with or without a length, redirects,
// 404s, a body cut short, and a stall that lasts until the test releases it
// or the server stops. Header-only so that tests and benchmarks share it.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/test_server.hpp"

namespace velmora::test {

struct ReleaseFile {
  ReleaseFile(std::string b = {}, int st = 200, bool length = true, std::size_t chunk_size = 64 * 1024)
      : body(std::move(b)), status(st), with_length(length), chunk(chunk_size) {}
  static ReleaseFile redirect(std::string to) {
    ReleaseFile f;
    f.redirect_to = std::move(to);
    return f;
  }

  std::string body;
  int status = 200;
  bool with_length = true;  // false: chunked, no Content-Length
  std::size_t chunk = 64 * 1024;
  std::chrono::milliseconds pace{0};  // pause between chunks
  // Stop after this many bytes: a cut (with_length) or a stall (stall_at).
  std::size_t cut_at = std::string::npos;
  std::size_t stall_at = std::string::npos;
  std::string redirect_to;    // non-empty: 302 to this path or URL
  std::string length_header;  // non-empty: announced length instead of the real one
};

class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    velmora::test::end_idle_connections_soon(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    release_stall();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  void put(const std::string& path, ReleaseFile f) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(f);
  }
  void put(const std::string& path, std::string body) { put(path, ReleaseFile{std::move(body)}); }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  // Ends every stall (the stalled transfers are then cut).
  void release_stall() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // How many requests reached a path.
  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  // True once a transfer is stalled.
  bool stalled() const { return stalled_.load(); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    ReleaseFile f;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      f = it->second;
    }
    if (!f.redirect_to.empty()) {
      res.set_redirect(f.redirect_to.starts_with("http") ? f.redirect_to : origin() + f.redirect_to);
      return;
    }
    res.status = f.status;
    if (f.status < 200 || f.status > 299 || (f.body.empty() && f.with_length)) {
      res.set_content(f.body, "text/plain");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(f.body));
    std::size_t stop = std::min({body->size(), f.cut_at, f.stall_at});
    auto provide = [this, body, f, stop](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= stop) {
        if (offset >= body->size()) {
          if (!f.with_length) sink.done();
          return true;
        }
        if (f.stall_at != std::string::npos) {
          stalled_ = true;
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return released_; });
        }
        return false;  // the connection is closed mid-body
      }
      if (offset > 0 && f.pace.count() > 0) std::this_thread::sleep_for(f.pace);
      std::size_t n = std::min(f.chunk, stop - offset);
      return sink.write(body->data() + offset, n);
    };
    if (f.with_length) {
      std::size_t len = f.length_header.empty() ? body->size() : std::stoull(f.length_header);
      res.set_content_provider(
          len, "application/octet-stream",
          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> stalled_{false};
  std::map<std::string, ReleaseFile> files_;
  std::map<std::string, int> hits_;
};

}  // namespace velmora::test
