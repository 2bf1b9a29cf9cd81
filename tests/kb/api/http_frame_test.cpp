// The service's HTTP frame: the connection layer in process with short
// limits (header deadline, connection cap, orderly stop), and the request
// rules of the router through the real service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/envelope.hpp"
#include "internal/api/router.hpp"
#include "internal/bootstrap/http_server.hpp"
#include "support/kb_service.hpp"
#include "support/ports.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace velmora::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kGetPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

// An HttpServer with the router, a quick route, a counted one and slow ones.
class Frame {
 public:
  explicit Frame(bootstrap::ServerLimits limits)
      : server_(limits), router_(server_.server(), "tok", [] { return true; }) {
    router_.handle("GET", "/slow", api::Gate::None, [this](const api::Request&, httplib::Response& res) {
      slow_started_ = true;
      std::this_thread::sleep_for(800ms);
      api::Ok(res, "slow");
    });
    router_.handle("GET", "/nap", api::Gate::None, [](const api::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(100ms);
      api::Ok(res, "nap");
    });
    router_.handle("GET", "/count", api::Gate::None, [this](const api::Request&, httplib::Response& res) {
      ++counted_;
      api::Ok(res);
    });
    router_.handle("POST", "/echo", api::Gate::None,
                   [](const api::Request& req, httplib::Response& res) { api::Ok(res, req.body()); });
    // Five pieces 200 ms apart: a stream outlives the header deadline.
    router_.handle("GET", "/stream", api::Gate::None, [](const api::Request&, httplib::Response& res) {
      auto n = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [n](size_t, httplib::DataSink& sink) {
        if (*n == 5) {
          sink.done();
          return true;
        }
        if (*n > 0) std::this_thread::sleep_for(200ms);
        std::string piece = "piece" + std::to_string((*n)++) + ";";
        return sink.write(piece.data(), piece.size());
      });
    });
    port_ = free_loopback_port();
    server_.Start(static_cast<std::uint16_t>(port_));
    for (int i = 0; i < 200 && StatusOf(RawExchange(port_, ping_close())) != 200; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Frame() { server_.Shutdown(5s); }

  int port() const { return port_; }
  bootstrap::HttpServer& server() { return server_; }
  // Whether a /slow request has reached its route, waiting up to a second.
  bool wait_slow_started() const {
    for (int i = 0; i < 200 && !slow_started_; ++i) std::this_thread::sleep_for(5ms);
    return slow_started_;
  }
  int counted() const { return counted_; }
  static std::string ping_close() { return "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

 private:
  bootstrap::HttpServer server_;
  api::Router router_;
  std::atomic<bool> slow_started_{false};
  std::atomic<int> counted_{0};
  int port_ = 0;
};

}  // namespace

TEST(HttpFrame, HeaderMustArriveWithinItsDeadline) {
  TempHome home;
  Frame f({.header_deadline = 300ms, .max_connections = 64});

  // A header dripped a byte at a time is cut at its deadline, long before
  // the last byte (each byte alone comes well within any per-read limit).
  RawConnection drip(f.port());
  std::string header = "GET /ping HTTP/1.1\r\nX-Padding: " + std::string(60, 'a') + "\r\n\r\n";
  bool cut = false;
  for (char c : header) {
    if (!drip.send(std::string_view(&c, 1)) || drip.closed_by_peer(50ms)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "a dripped header was read to its end";

  // The deadline runs from the first byte of each request: an idle pause on
  // a kept-alive connection longer than the deadline is not counted.
  RawConnection kept(f.port());
  ASSERT_TRUE(kept.send(kGetPing));
  EXPECT_EQ(StatusOf(kept.read_all(200ms)), 200);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(kept.send(kGetPing));
  EXPECT_EQ(StatusOf(kept.read_all(200ms)), 200);

  // Once its request is read, a streamed answer has all the time it needs.
  RawConnection stream(f.port());
  ASSERT_TRUE(stream.send("GET /stream HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\n\r\n"));
  std::string answer = stream.read_all(2s);
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_NE(answer.find("piece4;"), std::string::npos) << answer;
}

TEST(HttpFrame, HalfSentConnectionsNeverKeepAWholeRequestWaiting) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 3, .max_waiting = 4});
  // More half-sent headers than the waiting loop holds: the oldest are
  // closed, and none of them takes a thread.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConnection>(f.port()));
    ASSERT_TRUE(held.back()->send("GET /ping HTTP/1.1\r\n"));  // half a header
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(held.front()->closed_by_peer(2s)) << "the oldest half-sent connection stayed open";
  EXPECT_EQ(StatusOf(RawExchange(f.port(), Frame::ping_close())), 200);
  EXPECT_EQ(StatusOf(RawExchange(f.port(), "GET /x HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\n\r\n")), 404);

  // With every thread answering, a whole request waits for one instead of
  // being refused.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawConnection>(f.port()));
    ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\n\r\n"));
  }
  f.wait_slow_started();
  EXPECT_EQ(StatusOf(RawExchange(f.port(), Frame::ping_close())), 200);
  for (auto& c : slow) EXPECT_EQ(StatusOf(c->read_all(2s)), 200);
}

// A kept-alive connection that reads one answer (with a Content-Length) at
// a time.
class KeptConnection {
 public:
  explicit KeptConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeptConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next answer, or what came of it within five seconds.
  std::string answer() {
    std::string got;
    char buf[4096];
    for (;;) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto at = got.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
        if (got.size() >= end + 4 + length) return got;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return got;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string authorised_get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\n\r\n";
}

// Many more simultaneous requests than threads: each waits its turn and is
// answered, on connections opened at once and on kept-alive ones.
TEST(HttpFrame, MoreRequestsThanThreadsAreAllAnswered) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 2});
  std::vector<std::unique_ptr<RawConnection>> fresh;
  for (int i = 0; i < 12; ++i) {
    fresh.push_back(std::make_unique<RawConnection>(f.port()));
    ASSERT_TRUE(fresh.back()->send(authorised_get("/nap")));
  }
  for (auto& c : fresh) {
    std::string answer = c->read_all(5s);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(json::parse(BodyOf(answer), nullptr, false)["data"], "nap");
  }

  // Kept-alive connections, each with three requests in turn.
  std::vector<std::unique_ptr<KeptConnection>> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(std::make_unique<KeptConnection>(f.port()));
  for (int round = 0; round < 3; ++round) {
    for (auto& c : kept) ASSERT_TRUE(c->send("GET /nap HTTP/1.1\r\nAuthorization: tok\r\n\r\n"));
    for (auto& c : kept) EXPECT_EQ(StatusOf(c->answer()), 200) << "round " << round;
  }
}

// A request is answered whether it comes with its connection or later,
// whole or in parts; a connection that sends nothing holds up no one.
TEST(HttpFrame, ARequestIsAnsweredHoweverItsBytesFollowTheConnection) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 2});
  const std::string request = authorised_get("/count");
  struct Case {
    const char* what;
    std::chrono::milliseconds before;  // from the connection to the first part
    std::size_t first;                 // bytes in the first part; the rest follow after 30 ms
  };
  const Case cases[] = {
      {"whole at once", 0ms, request.size()},
      {"whole after a pause", 30ms, request.size()},
      {"a part at once, the rest later", 0ms, 10},
      {"a part after a pause, the rest later", 30ms, request.size() - 4},
  };
  RawConnection silent(f.port());  // never sends
  int expected = 0;
  for (const auto& c : cases) {
    RawConnection conn(f.port());
    std::this_thread::sleep_for(c.before);
    ASSERT_TRUE(conn.send(request.substr(0, c.first))) << c.what;
    if (c.first < request.size()) {
      std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(conn.send(request.substr(c.first))) << c.what;
    }
    EXPECT_EQ(StatusOf(conn.read_all(2s)), 200) << c.what;
    EXPECT_EQ(f.counted(), ++expected) << c.what;
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of simultaneous requests takes a thread each; once they are
// answered only a few threads stay for the next ones.
TEST(HttpFrame, ABurstLeavesOnlyAFewThreads) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 64});
  const std::size_t before = thread_count();
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(std::make_unique<RawConnection>(f.port()));
    ASSERT_TRUE(burst.back()->send(authorised_get("/nap")));
  }
  for (auto& c : burst) EXPECT_EQ(StatusOf(c->read_all(5s)), 200);
  std::size_t after = thread_count();
  for (int i = 0; i < 200 && after > before + 8; ++i) {
    std::this_thread::sleep_for(10ms);
    after = thread_count();
  }
  EXPECT_LE(after, before + 8) << "threads before the burst: " << before;
  EXPECT_EQ(StatusOf(RawExchange(f.port(), authorised_get("/nap"))), 200);
}

// A whole request waiting for a thread whose client leaves is closed where
// it waits: its route never runs and it takes no thread from the next one.
TEST(HttpFrame, AClientLeavingWhileItsRequestWaitsTakesNoThread) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 1});
  RawConnection slow(f.port());
  ASSERT_TRUE(slow.send(authorised_get("/slow")));
  ASSERT_TRUE(f.wait_slow_started());
  {
    std::vector<std::unique_ptr<RawConnection>> leaving;
    for (int i = 0; i < 5; ++i) {
      leaving.push_back(std::make_unique<RawConnection>(f.port()));
      ASSERT_TRUE(leaving.back()->send(authorised_get("/count")));
    }
    std::this_thread::sleep_for(100ms);
  }  // they leave while the only thread is answering /slow
  EXPECT_EQ(StatusOf(slow.read_all(2s)), 200);
  EXPECT_EQ(StatusOf(RawExchange(f.port(), authorised_get("/count"))), 200);
  EXPECT_EQ(f.counted(), 1) << "a request whose client had left was answered";
}

TEST(HttpFrame, ABodyMustArriveWithinItsDeadline) {
  TempHome home;
  Frame f({.header_deadline = 20s, .body_deadline = 400ms, .max_connections = 8});
  RawConnection drip(f.port());
  ASSERT_TRUE(drip.send("POST /echo HTTP/1.1\r\nAuthorization: tok\r\nContent-Length: 40\r\n\r\n"));
  bool cut = false;
  for (int i = 0; i < 40 && !cut; ++i) {
    cut = !drip.send("x") || drip.closed_by_peer(100ms);
  }
  EXPECT_TRUE(cut) << "a dripped body was read to its end";

  // A body sent at once is read and answered.
  std::string answer = RawExchange(
      f.port(), "POST /echo HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_EQ(json::parse(BodyOf(answer), nullptr, false)["data"], "{}");
}

TEST(HttpFrame, OrderlyStopClosesUnreadRequestsAndFinishesAnsweredOnes) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 64});
  RawConnection half(f.port());
  ASSERT_TRUE(half.send("POST /api/v1/x HTTP/1.1\r\nContent-Length: 10\r\n"));
  RawConnection slow(f.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(f.wait_slow_started());

  // The half-sent request would hold the stop for its whole read limit.
  EXPECT_TRUE(f.server().Shutdown(3s));
  EXPECT_TRUE(half.closed_by_peer(100ms));
  std::string answer = slow.read_all(1s);
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_EQ(json::parse(BodyOf(answer), nullptr, false)["data"], "slow");
}

// Whole requests still waiting for a thread when the stop comes are closed
// unanswered; the one being answered finishes.
TEST(HttpFrame, OrderlyStopClosesRequestsWaitingForAThread) {
  TempHome home;
  Frame f({.header_deadline = 20s, .max_connections = 1});
  RawConnection slow(f.port());
  ASSERT_TRUE(slow.send(authorised_get("/slow")));
  ASSERT_TRUE(f.wait_slow_started());
  std::vector<std::unique_ptr<RawConnection>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<RawConnection>(f.port()));
    ASSERT_TRUE(queued.back()->send(authorised_get("/count")));
  }
  std::this_thread::sleep_for(50ms);

  EXPECT_TRUE(f.server().Shutdown(3s));
  for (auto& c : queued) EXPECT_EQ(c->read_all(500ms), "");
  EXPECT_EQ(f.counted(), 0);
  EXPECT_EQ(StatusOf(slow.read_all(1s)), 200);
}

namespace {

class FrameService : public ::testing::Test {
 protected:
  TempHome home;
  KbService kb;
  void SetUp() override { ASSERT_TRUE(kb.ready()) << kb.report().dump(); }

  std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                      const std::string& body = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + kb.token() +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
  }
  static std::string length(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
};

}  // namespace

TEST_F(FrameService, MethodContentTypeLengthAndRawTargetTable) {
  std::string id = kb.call("POST", "/api/v1/knowledge-bases", R"({"name":"base"})").json()["data"]["id"];
  std::string large = json{{"name", "form"}, {"description", std::string(9000, 'd')}}.dump();
  std::string small = R"({"name":"plain"})";
  char first[4];
  std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(id[0]));
  std::string encoded_id = first + id.substr(1);

  struct Case {
    const char* what;
    std::string raw;
    int status;  // HTTP status
    int code;    // the envelope's code; 0 when there is no envelope
  };
  const std::string kbs = "/api/v1/knowledge-bases";
  const std::vector<Case> cases = {
      {"form-encoded body over 8192 bytes is read like any body",
       request("POST", kbs, "Content-Type: application/x-www-form-urlencoded\r\n" + length(large), large), 200, 200},
      {"text/plain JSON body", request("POST", kbs, "Content-Type: text/plain\r\n" + length(small), small), 200, 200},
      {"POST without Content-Length is an empty body", request("POST", kbs), 200, 400},
      {"PUT without Content-Length is an empty body", request("PUT", kbs + "/" + id), 200, 400},
      {"POST without a body reaches a gated route", request("POST", "/api/v1/config/llm/x/activate"), 200, 425},
      {"DELETE without a body", request("DELETE", kbs + "/nope"), 200, 404},
      {"PATCH on a served path", request("PATCH", kbs, length(small), small), 404, 0},
      {"TRACE on a served path", request("TRACE", kbs), 404, 0},
      {"an encoded slash stays inside its segment", request("GET", kbs + "/x%2Farticles"), 200, 404},
      {"a captured segment is decoded", request("GET", kbs + "/" + encoded_id), 200, 200},
      {"a fixed segment is matched as sent", request("GET", "/api/v1/knowledge%2Dbases"), 404, 0},
      {"the token is checked before the route is looked up", "GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n", 401,
       0},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(kb.port(), c.raw);
    EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    if (c.code != 0) {
      auto env = json::parse(BodyOf(answer), nullptr, false);
      EXPECT_EQ(env.is_object() ? env.value("code", -1) : -1, c.code) << c.what << "\n" << BodyOf(answer);
    }
  }
  auto list = kb.call("GET", kbs).json()["data"];
  EXPECT_EQ(list["total"], 3);  // base, form, plain
}

// Six hundred half-sent headers, more than the threads' cap: the readiness
// probe and an authorised request are still answered.
TEST_F(FrameService, HalfSentConnectionsBeyondTheCapLeaveRequestsAnswered) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(std::make_unique<RawConnection>(kb.port()));
    ASSERT_TRUE(held.back()->connected());
    held.back()->send("G");
  }
  EXPECT_EQ(StatusOf(RawExchange(kb.port(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), 200);
  std::string listed = RawExchange(kb.port(), request("GET", "/api/v1/knowledge-bases"));
  EXPECT_EQ(StatusOf(listed), 200);
  EXPECT_EQ(json::parse(BodyOf(listed), nullptr, false)["code"], 200) << listed;
}

#if !defined(__SANITIZE_ADDRESS__)
// With the address space nearly used up no thread can be made for a new
// connection: that connection is refused and the server goes on. Runs in a
// child process, whose address-space limit does not touch the test's.
TEST(HttpFrame, AConnectionWithoutAThreadIsRefusedNotTheProcess) {
  TempHome home;
  int port = free_loopback_port();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bootstrap::HttpServer server({.header_deadline = 20s, .max_connections = 64});
    api::Router router(server.server(), "tok", [] { return true; });
    router.handle("GET", "/slow", api::Gate::None, [](const api::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(300ms);
      api::Ok(res);
    });
    server.Start(static_cast<std::uint16_t>(port));
    while (StatusOf(RawExchange(port, Frame::ping_close())) != 200) std::this_thread::sleep_for(10ms);
    // Room for a few more thread stacks at most.
    std::string status_text = read_text("/proc/self/status");
    auto at = status_text.find("VmSize:");
    if (at == std::string::npos) std::_Exit(2);
    std::size_t vm_kb = std::strtoul(status_text.c_str() + at + 7, nullptr, 10);
    rlimit rl{(vm_kb << 10) + (24u << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
    std::vector<std::unique_ptr<RawConnection>> held;
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::make_unique<RawConnection>(port));
      held.back()->send("GET /slow HTTP/1.1\r\nAuthorization: tok\r\nConnection: close\r\n\r\n");
    }
    for (auto& c : held)
      if (StatusOf(c->read_all(1s)) == 0) ++refused;
    held.clear();
    rl.rlim_cur = RLIM_INFINITY;
    ::setrlimit(RLIMIT_AS, &rl);
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
      status = StatusOf(RawExchange(port, Frame::ping_close()));
      if (status != 200) std::this_thread::sleep_for(20ms);
    }
    std::_Exit(refused > 0 && status == 200 ? 0 : 3);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "the server process died (signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2: no limit could be set; 3: nothing was refused or the server stopped answering";
}
#endif
