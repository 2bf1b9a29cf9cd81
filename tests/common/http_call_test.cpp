// Requests in two halves (http_start, then finish), and streamed answers
// that their sink cuts short: the rest of the answer is read within the
// tail's bounds, and the connection serves the next request only when the
// answer ended cleanly within them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "support/ports.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;

namespace {

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Answers the first request of the run with `first` as written (closing the
// connection after it when `close_after`), every later one with "ok"; one
// connection at a time, each accepted one counted.
class ScriptedServer {
 public:
  ScriptedServer(std::string first, bool close_after) : first_(std::move(first)), close_after_(close_after) {
    fd_ = velmora::test::listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_; }
  int requests() const { return requests_; }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  void send_all(int c, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Serves the requests of one connection until it closes or the server stops.
  void serve(int c) {
    std::string got;
    char buf[4096];
    while (!stop_) {
      if (!readable(c)) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      for (auto end = got.find("\r\n\r\n"); end != std::string::npos; end = got.find("\r\n\r\n")) {
        got.erase(0, end + 4);
        ++requests_;
        if (answers_++ == 0) {
          send_all(c, first_);
          if (close_after_) return;
        } else {
          send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      }
    }
  }
  void run() {
    while (!stop_) {
      if (fd_ < 0 || !readable(fd_)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      serve(c);
      ::close(c);
    }
  }

  std::string first_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  int answers_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

HttpRequest request_to(const ScriptedServer& srv, const std::string& path) {
  HttpRequest req;
  req.url = srv.url(path);
  req.timeout = std::chrono::seconds(5);
  return req;
}

// The server's own "ok" comes back, whatever the request before left.
void expect_next_ok(const ScriptedServer& srv, const std::string& what) {
  auto n = http_request(request_to(srv, "/next"));
  ASSERT_TRUE(n) << what << ": " << n.error().message;
  EXPECT_EQ(n->status, 200) << what;
  EXPECT_EQ(n->body, "ok") << what;
}

// On a kept connection the request is out before finish is called; a call
// dropped unfinished takes its connection with it.
TEST(HttpCall, StartSendsAndFinishReads) {
  ScriptedServer srv("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", false);
  HttpRequest req = request_to(srv, "/a");
  auto first = http_request(req);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "first");

  auto call = http_start(req);
  for (int i = 0; i < 1000 && srv.requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(srv.requests(), 2);
  auto r = call->finish();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
  EXPECT_FALSE(call->finish());  // once only

  http_start(req).reset();  // never finished
  expect_next_ok(srv, "after a dropped call");
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpStreamTail, ConnectionKeptOnlyWhenTheAnswerEndsCleanlyWithinTheTail) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           chunk("data: END\n\n");
  struct Case {
    const char* what;
    std::string after;  // what follows the piece that the sink stops at
    bool close_after;
    int connections;  // for both requests; 0: either, as long as the second answer is its own
    bool tail = true;
  };
  const Case cases[] = {
      {"ends at once", "0\r\n\r\n", false, 1},
      {"ends after a rest within the byte bound", chunk(std::string(1000, 'x')) + "0\r\n\r\n", false, 1},
      {"never ends", "", false, 2},
      {"closes before its end", "", true, 2},
      {"breaks its chunk framing", "zz\r\nnot a chunk\r\n", false, 2},
      {"runs past the byte bound", chunk(std::string(5000, 'x')) + "0\r\n\r\n", false, 2},
      {"sends bytes past its end", "0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\npoison", false, 0},
      {"ends at once, read without a tail", "0\r\n\r\n", false, 2, false},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(head + c.after, c.close_after);
    HttpRequest stream = request_to(srv, "/stream");
    stream.timeout = std::chrono::seconds(20);
    if (c.tail) {
      stream.tail_time = std::chrono::milliseconds(100);
      stream.tail_bytes = 4096;
    }
    std::string seen;
    stream.on_body = [&](std::string_view piece) {
      seen.append(piece);
      return seen.find("END") == std::string::npos;
    };
    auto t0 = std::chrono::steady_clock::now();
    auto r = http_request(stream);
    // Far below the overall limit: a provider that never ends is let go.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.what;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Aborted) << c.what;
    EXPECT_EQ(seen, "data: END\n\n") << c.what;

    expect_next_ok(srv, c.what);
    if (c.connections) {
      EXPECT_EQ(srv.accepted(), c.connections) << c.what;
    }
  }
}

}  // namespace
