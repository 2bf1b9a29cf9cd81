/*
 * Answers GET requests from a table of pages keyed by path, on a server running in its own thread.
 * A test stores pages with set(), fetches url(), then asks which requests and headers arrived.
 * serve() runs on the server's threads while the test calls the accessors, so mu_ guards the
 * pages, requests and headers, and the counters and stop flag are atomic.
 */
#pragma once
// An in-process web site on 127.0.0.1 for page and feed fetches: routes with
// chosen status, headers and body, optional trickle or stall, and a record
// of every request path it saw.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.hpp"

namespace velmora::test {

// The static functions build a page by value and the others adjust it and return a reference, so
// calls chain, as in SitePage::Body("x").Chunked(). On a temporary, that reference is good only
// until the end of the full expression.
struct SitePage {
  int status = 200;
  std::string body;
  std::string content_type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;                  // no Content-Length
  std::chrono::milliseconds trickle{0};  // pause between single bytes
  bool stall = false;                    // accept, send nothing until stopped
  std::chrono::milliseconds delay{0};    // pause before the answer starts

  static SitePage Body(std::string body, std::string type = "text/html") {
    SitePage p;
    p.body = std::move(body);
    p.content_type = std::move(type);
    return p;
  }
  static SitePage Status(int status, std::string body = {}) {
    SitePage p = Body(std::move(body), "text/plain");
    p.status = status;
    return p;
  }
  static SitePage Redirect(std::string location, int status = 302) {
    SitePage p = Status(status);
    p.headers.emplace_back("Location", std::move(location));
    return p;
  }
  static SitePage Stall() {
    SitePage p;
    p.stall = true;
    return p;
  }
  SitePage& Delay(std::chrono::milliseconds pause) {
    delay = pause;
    return *this;
  }
  SitePage& Chunked() {
    chunked = true;
    return *this;
  }
  SitePage& Trickle(std::chrono::milliseconds pause) {
    trickle = pause;
    return *this;
  }
};

class FakeSite {
 public:
  FakeSite() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    // Binding before the thread starts makes the port known early; the constructor then waits
    // until the server runs, so a test can fetch at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    velmora::test::end_idle_connections_soon(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeSite() {
    // Must be set before the join: a stalled handler loops until it sees this flag, and would
    // otherwise keep the server thread from ending.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Replaces an earlier page for the path. Requests already being answered keep the copy they
  // took.
  void set(const std::string& path, SitePage page) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(page);
  }
  // Every request path (with query) in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Compares the whole target, query included: "/a" does not count "/a?x=1", though serve() picks
  // the same page for both. The lock is taken inside requests(), so it must not be held here.
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& r : requests()) n += r == path;
    return n;
  }
  // The most requests that were being answered at one time.
  int max_concurrent() const { return peak_.load(); }
  // Values are kept across requests: a header missing from the latest request still shows its
  // earlier value. The name must match the received spelling, case included; an unseen one gives
  // an empty string.
  std::string last_header(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? std::string() : it->second;
  }

 private:
  // Counts a request for as long as serve() runs; the destructor counts down on each return path.
  struct InFlight {
    std::atomic<int>& n;
    explicit InFlight(FakeSite& s) : n(s.active_) {
      int now = ++n;
      int seen = s.peak_.load();
      // Raises the peak without a lock. If now is 3 and seen is 2, the exchange tries to store 3;
      // on failure seen is reloaded, and the loop ends once another thread has stored 3 or more.
      while (now > seen && !s.peak_.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { --n; }
  };

  void serve(const httplib::Request& req, httplib::Response& res) {
    InFlight in_flight(*this);
    SitePage page;
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so requests answered with 404 are listed too.
      requests_.push_back(req.target);
      for (const auto& [k, v] : req.headers) headers_[k] = v;
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        res.set_content("missing", "text/plain");
        return;
      }
      // Copied so that the lock is released before any sleep or stall; holding it would block
      // set() and other requests.
      page = it->second;
    }
    if (page.delay.count() > 0) std::this_thread::sleep_for(page.delay);
    res.status = page.status;
    for (const auto& [k, v] : page.headers) res.set_header(k, v);
    if (page.stall) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (page.trickle.count() > 0 || page.chunked) {
      // The provider runs after serve() has returned and page is gone, so it shares ownership of
      // the body.
      auto body = std::make_shared<std::string>(page.body);
      auto pause = page.trickle;
      res.set_chunked_content_provider(page.content_type, [this, body, pause](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size() || stopping_) {
          sink.done();
          return true;
        }
        // Without a pause, 150000 bytes go out as 65536, 65536 and 18928. With one, each call
        // sleeps and sends a single byte, so five bytes at 100 ms take about half a second.
        std::size_t n = pause.count() > 0 ? 1 : std::min<std::size_t>(65536, body->size() - offset);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        return sink.write(body->data() + offset, n);
      });
      return;
    }
    res.set_content(page.body, page.content_type);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> peak_{0};
  mutable std::mutex mu_;
  std::map<std::string, SitePage> pages_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> headers_;
};

}  // namespace velmora::test
