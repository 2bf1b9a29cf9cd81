// The start-up ping of the service's own server: only a status line of 200
// counts, whatever else answers or fails to.
#include "internal/bootstrap/ping.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "support/silent_listener.hpp"

using namespace velmora::kb;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

// Takes one connection, reads its request header and answers with `pieces`,
// one write each, then closes.
class OneAnswer {
 public:
  // The port is opened here and not in the thread, so port_ is set and a client can connect once
  // the constructor returns.
  explicit OneAnswer(std::vector<std::string> pieces) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      // A request header can arrive in several reads, so reading goes on to the blank line that
      // ends it. A closed or failed connection ends the loop too.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      for (const auto& p : pieces) {
        (void)::send(c, p.data(), p.size(), MSG_NOSIGNAL);
        // The pause makes it likely that the client gets each piece in a read of its own, as with
        // "HTTP/1.1 2" followed by "00 OK".
        std::this_thread::sleep_for(10ms);
      }
      ::close(c);
    });
  }
  // request() may have joined the thread already. The join comes before the close because the
  // thread uses fd_, and it waits until accept has returned, so each object needs a client.
  ~OneAnswer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // The request as it came, once the answer has gone.
  const std::string& request() {
    // After the join nothing writes request_ any more. A second call would throw, as a thread can
    // be joined just once.
    thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(StartupPing, OnlyAStatusOf200Counts) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool answers;
  } cases[] = {
      {"200", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong"}, true},
      {"200 of HTTP/1.0", {"HTTP/1.0 200 OK\r\n\r\n"}, true},
      {"200 without a reason", {"HTTP/1.1 200\r\n\r\n"}, true},
      {"status line in pieces", {"HTTP/1.1 2", "00 OK\r", "\n\r\n"}, true},
      {"503", {"HTTP/1.1 503 Service Unavailable\r\n\r\n"}, false},
      {"404", {"HTTP/1.1 404 Not Found\r\n\r\n"}, false},
      {"2000", {"HTTP/1.1 2000 OK\r\n\r\n"}, false},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, false},
      {"closed before a whole line", {"HTTP/1.1 200 OK"}, false},
      {"closed unanswered", {}, false},
  };
  for (const auto& c : cases) {
    OneAnswer server(c.pieces);
    EXPECT_EQ(bootstrap::PingAnswers(server.port(), 2s), c.answers) << c.name;
    EXPECT_EQ(server.request().substr(0, 16), "GET /ping HTTP/1") << c.name;
  }
}

TEST(StartupPing, NoServerOrOneThatNeverAnswersIsNoAnswer) {
  EXPECT_FALSE(bootstrap::PingAnswers(static_cast<std::uint16_t>(free_loopback_port()), 2s));
  SilentListener silent;
  ASSERT_TRUE(silent.ready());
  EXPECT_FALSE(bootstrap::PingAnswers(static_cast<std::uint16_t>(silent.port()), 300ms));
  // One connection shows that the ping reached the listener and failed for want of an answer, not
  // because it was refused.
  EXPECT_EQ(silent.connections(), 1);
}

}  // namespace
