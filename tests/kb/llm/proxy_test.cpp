#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/fake_provider.hpp"
#include "internal/llm/chat.hpp"
#include "internal/llm/discovery.hpp"
#include "internal/llm/errors.hpp"
#include "support/child.hpp"
#include "support/ports.hpp"
#include "support/proxies.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace velmora::kb::llm;
using velmora::test::FakeProvider;
using velmora::test::Microsocks;
using velmora::test::Tinyproxy;
using velmora::test::wait_listening;

namespace {

Config chat_via(const FakeProvider& fake, const std::string& proxy) {
  Config c;
  c.provider = "openai";
  c.model = "gpt";
  c.api_key = "sk-proxy-test-key-1";
  c.base_url = fake.base();
  c.proxy = proxy;
  return c;
}

Result<CompletionResponse> ask(const Config& c) {
  auto chat = NewChat(&c);
  if (!chat) return fail(chat.error());
  CompletionRequest r;
  r.messages = {{"user", "via proxy"}};
  return (*chat)->Complete(CancellationToken().with_timeout(std::chrono::seconds(20)), r);
}

TEST(LlmProxy, HttpProxyWithBasicAuth) {
  test::TempHome home;
  // tinyproxy takes only [-a-z0-9._] in its passwords; the special
  // characters are covered by the SOCKS5 case and the recorder below.
  Tinyproxy proxy(home.path(), "kbuser", "s3cret.pass-1");
  ASSERT_TRUE(proxy.ready());
  FakeProvider fake;
  std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  auto ok = ask(chat_via(fake, "HTTP://kbuser:s3cret.pass-1@" + at));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->content, "echo: via proxy");
  auto seen = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-proxy-test-key-1");
  EXPECT_EQ(seen[0].header("Proxy-Authorization"), "");  // consumed by the proxy

  auto denied = ask(chat_via(fake, "http://kbuser:wrong@" + at));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text().find("wrong"), std::string::npos) << denied.error().text();
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 1u);

  // Model discovery goes through the same proxy.
  auto models = DiscoverModels(CancellationToken(), "x", "k", fake.base(), "http://kbuser:s3cret.pass-1@" + at);
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_EQ(fake.requests_to("/v1/models").size(), 1u);
}

TEST(LlmProxy, Socks5WithSpecialPassword) {
  const std::string pass = "p@:/#%w";
  Microsocks proxy("sockuser", pass);
  ASSERT_TRUE(proxy.ready());
  FakeProvider fake;
  std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  for (const char* scheme : {"socks5", "SOCKS5H"}) {
    SCOPED_TRACE(scheme);
    auto ok = ask(chat_via(fake, std::string("  ") + scheme + "://sockuser:" + url_encode(pass) + "@" + at + " "));
    ASSERT_TRUE(ok) << ok.error().text();
  }
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);

  auto denied = ask(chat_via(fake, "socks5://sockuser:bad@" + at));
  ASSERT_FALSE(denied);
  APIError a = AsAPIError(denied.error());
  EXPECT_EQ(a.kind, "network");
  EXPECT_EQ(a.text().find(url_encode(pass)), std::string::npos);
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);
}

TEST(LlmProxy, HttpProxyCredentialsAreDecodedOnce) {
  // A stand-in proxy that records what it is sent.
  httplib::Server recorder;
  std::mutex mu;
  std::string auth, target;
  recorder.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auth = req.get_header_value("Proxy-Authorization");
    target = req.target;
    res.status = 407;
    return httplib::Server::HandlerResponse::Handled;
  });
  int port = recorder.bind_to_any_port("127.0.0.1");
  velmora::test::end_idle_connections_soon(recorder);
  std::thread t([&] { recorder.listen_after_bind(); });
  while (!recorder.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Config c;
  c.provider = "openai";
  c.model = "gpt";
  c.api_key = "k-123456";
  c.base_url = "http://provider.invalid/v1";
  c.proxy = "http://user:" + url_encode("@:/#%") + "@127.0.0.1:" + std::to_string(port);
  auto r = ask(c);
  recorder.stop();
  t.join();
  ASSERT_FALSE(r);
  std::lock_guard lock(mu);
  EXPECT_EQ(auth, "Basic " + std::string("dXNlcjpAOi8jJQ=="));  // base64 of "user:@:/#%"
  EXPECT_EQ(target, "http://provider.invalid/v1/chat/completions");
  EXPECT_EQ(r.error().text().find("%40"), std::string::npos);
}

}  // namespace
