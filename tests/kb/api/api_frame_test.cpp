// The API frame in-process: recovery from a failing handler.
#include <gtest/gtest.h>

#include <thread>

#include "internal/api/api.hpp"
#include "internal/db/db.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::kb;

// Runs the API on a real loopback port and drives it from a client on the test's own thread. A
// route that throws is called repeatedly, then an ordinary route must still answer.
TEST(ApiFrame, FailingHandlerGets500WithoutBodyAndServerKeepsServing) {
  test::TempHome home;
  auto pool = db::Open(home.path() + "/kb.db");
  ASSERT_TRUE(pool);
  httplib::Server server;
  api::Api api(server, *pool, "tok", CancellationToken());
  api.router().handle("GET", "/api/v1/boom", api::Gate::None,
                      [](const api::Request&, httplib::Response&) { throw std::runtime_error("boom"); });
  // Binding comes before the thread starts, so the port is already known when the first request is
  // built.
  int port = server.bind_to_any_port("127.0.0.1");
  velmora::test::end_idle_connections_soon(server);
  std::thread t([&] { server.listen_after_bind(); });

  auto get = [&](const std::string& path) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.emplace_back("Authorization", "tok");
    req.timeout = std::chrono::seconds(10);
    return http_request(req);
  };
  // Repeating the call shows that an earlier throw did not stop later requests from being served.
  for (int i = 0; i < 3; ++i) {
    auto boom = get("/api/v1/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    EXPECT_EQ(boom->body, "");
  }
  auto ok = get("/api/v1/knowledge-bases");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Stopping makes the listen call return; without it the join would wait forever.
  server.stop();
  t.join();
}
