// libcurl is unloaded once no request has used it for the grace period, and
// loaded again by the next one. This program runs alone in its process
// (nothing here links libcurl), so the maps it reads show only what the
// client loaded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/silent_listener.hpp"
#include "support/test_server.hpp"
#include "velmora/common/curl_api.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool mapped(const std::string& name) { return maps().find(name) != std::string::npos; }

// Waits, well past the short grace, until libcurl is no longer mapped.
bool unmapped_soon() {
  for (int i = 0; i < 500; ++i) {
    if (!mapped("libcurl")) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A socket listening on 127.0.0.1, served by one thread that runs `serve`
// until the peer is destroyed.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(const LoopbackPeer&)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] { serve(*this); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int fd() const { return fd_; }
  bool stopping() const { return stop_; }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  // Waits up to 20 ms for `fd` to be readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS peer that takes each connection and closes it at once: the request
// sets up OpenSSL and fails in its handshake, the same way every time.
class ClosingListener {
 public:
  std::string url() const { return peer_.url("https"); }

 private:
  LoopbackPeer peer_{[](const LoopbackPeer& p) {
    while (!p.stopping()) {
      if (!LoopbackPeer::readable(p.fd())) continue;
      int c = ::accept4(p.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  }};
};

std::string outcome(const expected<HttpResponse, HttpError>& r) {
  if (r) return "status " + std::to_string(r->status);
  return "error " + std::to_string(static_cast<int>(r.error().kind)) + "/" + std::to_string(r.error().curl_code) +
         ": " + r.error().message;
}

class CurlUnload : public testing::Test {
 protected:
  // A resolver hold far past every wait here: a transfer wrongly held for
  // its resolver fails the case.
  void SetUp() override { curl_api::set_unload_delays({5ms, 1min}); }
  void TearDown() override { curl_api::set_unload_delays({}); }
};

// Requests from several threads load libcurl once; when they have ended it
// goes with the libraries it pulled in, and the threads that used it end
// after that; the next request loads it again and answers the same.
TEST_F(CurlUnload, TheLibraryGoesAfterTheGraceAndComesBackForTheNextRequest) {
  ClosingListener peer;
  HttpRequest req;
  req.url = peer.url();
  req.connect_timeout = 5s;

  constexpr int kThreads = 4;
  std::vector<std::string> first(kThreads);
  std::latch unloaded(1);
  std::vector<std::thread> users;
  std::atomic<int> finished{0};
  for (int i = 0; i < kThreads; ++i)
    users.emplace_back([&, i] {
      first[i] = outcome(http_request(req));
      ++finished;
      unloaded.wait();  // the thread ends only after libcurl is gone
    });
  while (finished < kThreads) std::this_thread::sleep_for(1ms);
  for (const auto& o : first) EXPECT_EQ(o, first[0]);
  EXPECT_NE(first[0].find("error"), std::string::npos) << first[0];

  ASSERT_TRUE(unmapped_soon());
  for (const char* pulled_in : {"libnghttp2", "libssh2", "libldap", "libgssapi_krb5", "librtmp"})
    EXPECT_FALSE(mapped(pulled_in)) << pulled_in;
  unloaded.count_down();
  for (auto& t : users) t.join();

  std::string again;
  std::thread([&] { again = outcome(http_request(req)); }).join();
  EXPECT_EQ(again, first[0]);
  EXPECT_TRUE(unmapped_soon());
}

// Whatever holds libcurl objects keeps the library past the grace period;
// once it is gone the library goes.
TEST_F(CurlUnload, AHolderKeepsTheLibraryUntilItEnds) {
  test::SilentListener silent;
  ASSERT_TRUE(silent.ready());
  struct Case {
    const char* name;
    std::function<std::shared_ptr<void>()> hold;
  };
  const std::string stalled_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  for (const Case& c : {
           Case{"a lease",
                [] {
                  auto lease = curl_api::get();
                  return lease ? std::make_shared<curl_api::Lease>(std::move(*lease)) : nullptr;
                }},
           Case{"a URL handle", [] { return std::make_shared<curl_api::Url>(); }},
           // A call started and not finished: its request waits for an answer.
           Case{"a started call",
                [&] {
                  HttpRequest req;
                  req.url = stalled_url;
                  req.follow_redirects = true;  // carried by libcurl, not the loopback transport
                  return std::shared_ptr<HttpCall>(http_start(req));
                }},
       }) {
    SCOPED_TRACE(c.name);
    auto holder = c.hold();
    ASSERT_TRUE(holder);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(mapped("libcurl"));
    holder.reset();
    EXPECT_TRUE(unmapped_soon());
  }
}

// Users of libcurl that hold it only while they run leave no lease behind:
// a finished call, the proxy check, a refused request, a request to a
// loopback service whose handles the client keeps idle for the next one.
TEST_F(CurlUnload, ShortUsesLeaveNothingThatKeepsTheLibrary) {
  httplib::Server server;
  test::end_idle_connections_soon(server);
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  HttpRequest hello;
  hello.url = "http://127.0.0.1:" + std::to_string(port) + "/hello";
  hello.follow_redirects = true;  // carried by libcurl, not the loopback transport

  std::unique_ptr<HttpCall> finished_call;
  struct Case {
    const char* name;
    std::function<std::string()> use;
  };
  for (const Case& c : {
           Case{"a request to a loopback service", [&] { return outcome(http_request(hello)); }},
           // The call object lives on, finished, while the library goes.
           Case{"a started call, finished",
                [&] {
                  finished_call = http_start(hello);
                  return outcome(finished_call->finish());
                }},
           Case{"the proxy check", [] { return proxy_address_fault("http://proxy.example:3128").value_or("none"); }},
           Case{"a refused request",
                [&] {
                  HttpRequest bad = hello;
                  bad.headers.push_back({"X-Bad", "a\r\nb"});
                  return outcome(http_request(bad));
                }},
       }) {
    SCOPED_TRACE(c.name);
    std::string first = c.use();
    EXPECT_TRUE(unmapped_soon());
    // Loaded again, the same answer.
    EXPECT_EQ(c.use(), first);
    EXPECT_TRUE(unmapped_soon());
    finished_call.reset();
  }
  EXPECT_EQ(outcome(http_request(hello)), "status 200");
  server.stop();
  serving.join();
}

// A loopback service that answers one request and then watches its
// connection: the client keeps it open for the next request until the
// client closes it.
class KeptConnectionPeer {
 public:
  std::string url() const { return peer_.url("http"); }
  bool closed() const { return closed_; }

 private:
  std::atomic<bool> closed_{false};
  LoopbackPeer peer_{[this](const LoopbackPeer& p) {
    int c = -1;
    while (c < 0 && !p.stopping())
      if (LoopbackPeer::readable(p.fd())) c = ::accept4(p.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    (void)!::write(c, kAnswer.data(), kAnswer.size());
    while (!p.stopping()) {  // until the client closes
      if (LoopbackPeer::readable(c) && ::read(c, buf, sizeof buf) <= 0) {
        closed_ = true;
        break;
      }
    }
    ::close(c);
  }};
};

// The handles kept idle for a loopback service (for the requests that follow
// redirects, which libcurl carries) hold no lease: they, and the connection
// they keep, are freed when the library goes.
TEST_F(CurlUnload, IdleKeptHandlesAndTheirConnectionGoWithTheLibrary) {
  KeptConnectionPeer peer;
  HttpRequest req;
  req.url = peer.url();
  req.follow_redirects = true;
  EXPECT_EQ(outcome(http_request(req)), "status 200");
  ASSERT_TRUE(unmapped_soon());
  for (int i = 0; i < 100 && !peer.closed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.closed());
}

// How a transfer ended decides whether libcurl's resolver may still run for
// it. A lookup that never returns cannot be made in a test without a name
// server under its control, so the rule is checked on the recorded facts.
TEST(CurlResolverHold, ATransferThatEndedBeforeItsLookupMayLeaveTheResolver) {
  struct Case {
    const char* name;
    curl_api::TransferEnd end;
    bool may_leave;
  };
  for (const Case& c : {
           Case{"done, answered", {true, CURLE_OK, 1200}, false},
           Case{"done, the name did not resolve", {true, CURLE_COULDNT_RESOLVE_HOST, 0}, false},
           Case{"done, the proxy name did not resolve", {true, CURLE_COULDNT_RESOLVE_PROXY, 0}, false},
           Case{"done, refused before any lookup", {true, CURLE_UNSUPPORTED_PROTOCOL, 0}, false},
           Case{"done, not connected after the lookup", {true, CURLE_COULDNT_CONNECT, 800}, false},
           Case{"timed out while resolving", {true, CURLE_OPERATION_TIMEDOUT, 0}, true},
           Case{"timed out after the lookup", {true, CURLE_OPERATION_TIMEDOUT, 800}, false},
           Case{"abandoned while resolving", {false, CURLE_OK, 0}, true},
           Case{"abandoned after the lookup", {false, CURLE_OK, 800}, false},
       }) {
    EXPECT_EQ(curl_api::may_leave_resolver(c.end), c.may_leave) << c.name;
  }
}

// A transfer abandoned before its lookup (here a handle that never ran, so
// its lookup time is zero) keeps the library past the short grace, until
// the resolver hold has passed; one that was answered does not.
TEST_F(CurlUnload, AnAbandonedLookupHoldsTheLibraryForTheResolverHold) {
  struct Case {
    const char* name;
    bool done;
    bool held;
  };
  curl_api::set_unload_delays({5ms, 1s});
  for (const Case& c : {Case{"answered", true, false}, Case{"abandoned", false, true}}) {
    SCOPED_TRACE(c.name);
    {
      auto lease = curl_api::get();
      ASSERT_TRUE(lease) << lease.error();
      CURL* easy = (*lease)->easy_init();
      ASSERT_NE(easy, nullptr);
      lease->transfer_ended(easy, c.done, CURLE_OK);
      (*lease)->easy_cleanup(easy);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mapped("libcurl"), c.held);
    EXPECT_TRUE(unmapped_soon());
  }
}

// The process ends at once, whether an unload is due in an hour or is under
// way as it exits, and without a crash.
TEST(CurlUnloadAtExit, ExitNeitherWaitsForNorRacesAnUnload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClosingListener peer;
  struct Case {
    std::chrono::milliseconds grace;
    std::chrono::microseconds before_exit;
  };
  std::vector<Case> cases{{std::chrono::hours(1), 0us}};
  for (int i = 0; i < 12; ++i) cases.push_back({0ms, std::chrono::microseconds(i * 250)});
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          curl_api::set_unload_delays({c.grace, c.grace});
          HttpRequest req;
          req.url = peer.url();
          std::thread([&] { (void)http_request(req); }).join();
          std::this_thread::sleep_for(c.before_exit);
          std::exit(0);
        },
        testing::ExitedWithCode(0), "")
        << c.before_exit.count();
  }
}

}  // namespace
}  // namespace velmora
