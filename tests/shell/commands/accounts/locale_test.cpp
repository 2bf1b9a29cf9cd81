// Locale detection through Debian's tinyproxy and microsocks on loopback,
// to an in-process geolocation stand-in with scripted bodies.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "shell/app/dispatcher.hpp"
#include "shell/commands/locale.hpp"
#include "shell/lib/outside_addresses.hpp"
#include "shell/platform/headless.hpp"
#include "support/ports.hpp"
#include "support/proxies.hpp"
#include "support/silent_listener.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"

using namespace velmora;
using namespace velmora::shell;
using velmora::test::Microsocks;
using velmora::test::Tinyproxy;

namespace {

// A small HTTP server on its own thread that plays the geolocation service. Its counter tells the
// tests whether a request got through the proxy, and its body and status are scripted. Those two
// are plain members read by the server's thread, so call answer only while no request is under
// way.
class GeoStandIn {
 public:
  GeoStandIn() {
    // The hit is counted before the stall check, so a request that is never answered still counts.
    // The target is stored with its query string, which lets a test check the fields that were
    // asked for.
    srv_.Get("/json/", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      query_ = req.target;
      // The wait polls both flags every 20 ms, so either stall(false) or the destructor lets the
      // handler go.
      if (stall_) {
        while (stall_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so the port is known when the constructor returns;
    // it then waits until the server is running, so the first request cannot come too early.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    velmora::test::end_idle_connections_soon(srv_);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stopping_ is set first so that a handler caught in the stall loop can leave; otherwise the
  // server's thread could not finish and the join would hang.
  ~GeoStandIn() {
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
  }
  void stall(bool on) { stall_ = on; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }
  std::string query() const { return query_; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  // Atomic because the test thread sets them while a handler is looping on them.
  std::atomic<bool> stall_{false}, stopping_{false};
  int status_ = 200;
  std::string body_ = R"({"timezone":"Asia/Tokyo","countryCode":"JP"})";
  std::string query_;
};

// Folds success and failure into one string, so a single comparison covers both: the guess as JSON
// text, or the plain error message.
std::string outcome(const AppResult<LocaleGuess>& r) { return r ? json::to_json_text(*r) : r.error().message_text(); }

// A proxy on loopback. Leaving out user and pass gives one without credentials, which differs from
// giving empty strings.
ProxyInput proxy(const std::string& scheme, int port, std::optional<std::string> user = std::nullopt,
                 std::optional<std::string> pass = std::nullopt) {
  return ProxyInput{scheme, "127.0.0.1", static_cast<std::uint16_t>(port), std::move(user), std::move(pass)};
}

// A headless shell whose geolocation service is the stand-in, answering the
// page's calls of detect_locale_via_proxy.
class LocaleShell {
 public:
  explicit LocaleShell(const std::string& geolocation_host) {
    app_.manage(std::make_shared<AppState>());
    OutsideAddresses addresses;
    addresses.geolocation_host = geolocation_host;
    app_.manage(std::make_shared<OutsideAddresses>(addresses));
    app_.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app_, inv); });
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  // Ends the loop and joins it before app_ is destroyed, since the thread is still using app_
  // until run returns.
  ~LocaleShell() {
    app_.exit(0);
    loop_.join();
  }
  std::pair<bool, std::string> ask(nlohmann::json args) {
    platform::InvokePayload p;
    p.json = std::move(args);
    return app_.invoke_and_wait("detect_locale_via_proxy", std::move(p));
  }

 private:
  platform::HeadlessApp app_;
  std::thread loop_;
};

}  // namespace

TEST(Locale, CountryTableAndAcceptLanguage) {
  // The header repeats the tag, then its part before the hyphen, then English: zh-CN gives
  // "zh-CN,zh,...". A tag without a region therefore appears twice, as in "ja,ja,...". Codes must
  // match exactly, in upper case, so "cn", "CHN", the empty code and "ZZ" all fall back to en-US,
  // which has a shorter header of its own.
  struct Case {
    const char* code;
    const char* lang;
    const char* accept;
  } cases[] = {
      {"CN", "zh-CN", "zh-CN,zh,en-US;q=0.8,en;q=0.7"},
      {"HK", "zh-TW", "zh-TW,zh,en-US;q=0.8,en;q=0.7"},
      {"JP", "ja", "ja,ja,en-US;q=0.8,en;q=0.7"},
      {"PT", "pt-BR", "pt-BR,pt,en-US;q=0.8,en;q=0.7"},
      {"NO", "nb", "nb,nb,en-US;q=0.8,en;q=0.7"},
      {"EL", "el", "el,el,en-US;q=0.8,en;q=0.7"},
      {"PH", "fil", "fil,fil,en-US;q=0.8,en;q=0.7"},
      {"US", "en-US", "en-US,en;q=0.9"},
      {"cn", "en-US", "en-US,en;q=0.9"},
      {"CHN", "en-US", "en-US,en;q=0.9"},
      {"", "en-US", "en-US,en;q=0.9"},
      {"ZZ", "en-US", "en-US,en;q=0.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(country_to_lang(c.code), c.lang) << c.code;
    EXPECT_EQ(accept_lang_for(country_to_lang(c.code)), c.accept) << c.code;
  }
  EXPECT_EQ(accept_lang_for("en"), "en-US,en;q=0.9");
}

TEST(Locale, ProxyAddressesAreCheckedAndEncoded) {
  // Credentials go into the address only with a non-empty user and a password that is present: an
  // empty password still gives "u:@", while an empty user or a missing password drops both.
  // Reserved characters are percent-encoded, so "p@:/#%" becomes "p%40%3A%2F%23%25", and an IPv6
  // host gets brackets. Hosts with a slash, an @, a space or a line break are refused, since they
  // would change how the address is read.
  struct Case {
    ProxyInput in;
    std::string out;
  } cases[] = {
      {{"socks5", "h", 1080, "u", "p@:/#%"}, "ok:socks5://u:p%40%3A%2F%23%25@h:1080"},
      {{"http", "h", 8080, "", "p"}, "ok:http://h:8080"},
      {{"http", "h", 8080, "u", std::nullopt}, "ok:http://h:8080"},
      {{"http", "h", 8080, "u", ""}, "ok:http://u:@h:8080"},
      {{"http", "::1", 3128, std::nullopt, std::nullopt}, "ok:http://[::1]:3128"},
      {{"ftp", "h", 21, std::nullopt, std::nullopt}, "代理配置无效："},
      {{"http", "", 1, std::nullopt, std::nullopt}, "代理配置无效："},
      {{"http", "evil.test/x", 1, std::nullopt, std::nullopt}, "代理配置无效："},
      {{"http", "a@b", 1, std::nullopt, std::nullopt}, "代理配置无效："},
      {{"http", "a b", 1, std::nullopt, std::nullopt}, "代理配置无效："},
      {{"http", "a\r\nb", 1, std::nullopt, std::nullopt}, "代理配置无效："},
  };
  for (const auto& c : cases) {
    auto r = proxy_address(c.in);
    std::string got = r ? "ok:" + *r : r.error().message_text();
    // An accepted address is compared whole; for a refusal only the start of the message is fixed.
    if (c.out.starts_with("ok:")) {
      EXPECT_EQ(got, c.out) << c.in.host;
    } else {
      EXPECT_EQ(got.rfind(c.out, 0), 0u) << c.in.host << ": " << got;
    }
  }
}

TEST(Locale, ThroughSocks5WithSpecialCharactersInThePassword) {
  GeoStandIn geo;
  Microsocks socks("sockuser", "p@:/#%x");
  ASSERT_TRUE(socks.ready());
  // The password holds characters that must be encoded in a proxy address. Success shows they were
  // also decoded again, because microsocks compares the original text.
  auto r = detect_locale_via_proxy(proxy("socks5", socks.port(), "sockuser", "p@:/#%x"), geo.host(),
                                   std::chrono::seconds(5));
  EXPECT_EQ(outcome(r), R"({"lang":"ja","accept_lang":"ja,ja,en-US;q=0.8,en;q=0.7","timezone":"Asia/Tokyo"})");
  EXPECT_EQ(geo.query(), "/json/?fields=timezone,countryCode");
  // A wrong password: the request fails, the service sees nothing more.
  int hits = geo.hits();
  auto bad = detect_locale_via_proxy(proxy("socks5", socks.port(), "sockuser", "wrong"), geo.host(),
                                     std::chrono::seconds(5));
  EXPECT_EQ(outcome(bad).rfind("GeoIP 请求失败：", 0), 0u) << outcome(bad);
  // The error may describe the failed request, but must not carry the password that was tried.
  EXPECT_EQ(outcome(bad).find("wrong"), std::string::npos);
  // An unchanged count also rules out a second try that goes around the proxy.
  EXPECT_EQ(geo.hits(), hits);
}

TEST(Locale, ThroughAnHttpProxyWithBasicAuthentication) {
  velmora::test::TempHome home;
  GeoStandIn geo;
  Tinyproxy http(home.path(), "user1", "pass.1");
  ASSERT_TRUE(http.ready());
  geo.answer(500, R"({"countryCode":"DE"})");  // the status is not looked at
  // The answer has a country but no time zone: the language is still worked out, DE giving de, and
  // the time zone is left as an empty string.
  EXPECT_EQ(outcome(detect_locale_via_proxy(proxy("http", http.port(), "user1", "pass.1"), geo.host(),
                                            std::chrono::seconds(5))),
            R"({"lang":"de","accept_lang":"de,de,en-US;q=0.8,en;q=0.7","timezone":""})");
  int hits = geo.hits();
  // The proxy refuses the credentials with 407: a request failure.
  auto refused = detect_locale_via_proxy(proxy("http", http.port(), "user1", "nope"), geo.host(),
                                         std::chrono::seconds(5));
  EXPECT_EQ(outcome(refused).rfind("GeoIP 请求失败：", 0), 0u) << outcome(refused) << " hits " << geo.hits();
  // The 407 comes from the proxy itself, so the service must not have seen this request.
  EXPECT_EQ(geo.hits(), hits);
}

TEST(Locale, AnswersThatDoNotRead) {
  velmora::test::TempHome home;
  GeoStandIn geo;
  Microsocks socks("u", "p");
  ASSERT_TRUE(socks.ready());
  auto ask = [&] {
    return outcome(
        detect_locale_via_proxy(proxy("socks5h", socks.port(), "u", "p"), geo.host(), std::chrono::seconds(3)));
  };
  // Missing fields are fine and give the en-US defaults, even in an answer that reports a failure.
  // A null country, text after the object, a repeated key and plain text are read errors. The last
  // body is valid JSON, 71680 spaces and then {}, 71682 bytes in all, so it can fail only because
  // of its length.
  struct Case {
    std::string body;
    std::string out;
  } cases[] = {
      {"{}", R"({"lang":"en-US","accept_lang":"en-US,en;q=0.9","timezone":""})"},
      {R"({"status":"fail","message":"reserved range"})",
       R"({"lang":"en-US","accept_lang":"en-US,en;q=0.9","timezone":""})"},
      {R"({"countryCode":null})", "解析 GeoIP 响应失败："},
      {R"({"countryCode":"CN"} trailing)", "解析 GeoIP 响应失败："},
      {R"({"countryCode":"CN","countryCode":"JP"})", "解析 GeoIP 响应失败："},
      {"not json", "解析 GeoIP 响应失败："},
      {std::string(70 * 1024, ' ') + "{}", "解析 GeoIP 响应失败："},
  };
  for (const auto& c : cases) {
    geo.answer(200, c.body);
    std::string got = ask();
    EXPECT_EQ(got.rfind(c.out, 0), 0u) << c.body.substr(0, 60) << ": " << got;
  }
  // A service that never answers ends at the time limit.
  geo.stall(true);
  // This call takes the full three seconds. The stall is lifted right afterwards so that the
  // handler thread is free again before the next step.
  std::string got = ask();
  geo.stall(false);
  EXPECT_EQ(got.rfind("GeoIP 请求失败：", 0), 0u) << got;
  // A proxy that is not there.
  int closed = velmora::test::free_loopback_port();
  EXPECT_EQ(outcome(detect_locale_via_proxy(proxy("socks5", closed), geo.host(), std::chrono::seconds(3)))
                .rfind("GeoIP 请求失败：", 0),
            0u);
}

TEST(Locale, TheCommandAsksTheConfiguredService) {
  GeoStandIn geo;
  Microsocks socks("u", "p");
  ASSERT_TRUE(socks.ready());
  LocaleShell sh(geo.host());
  auto [ok, text] = sh.ask(
      {{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", socks.port()}, {"username", "u"}, {"password", "p"}});
  // 70000 does not fit a 16-bit port, so the call fails while the arguments are read, and the
  // message must name the field.
  auto [ok2, text2] = sh.ask({{"scheme", "socks5"}, {"host", "127.0.0.1"}, {"port", 70000}});
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(text, R"({"lang":"ja","accept_lang":"ja,ja,en-US;q=0.8,en;q=0.7","timezone":"Asia/Tokyo"})");
  EXPECT_FALSE(ok2);
  EXPECT_NE(text2.find("port"), std::string::npos) << text2;
}

// Credentials that the client cannot carry are refused before any connection:
// nothing reaches the proxy, and nothing goes to the service from the user's
// own address either.
TEST(Locale, CredentialsWithControlCharactersReachNothing) {
  velmora::test::TempHome home;
  GeoStandIn geo;
  Tinyproxy http(home.path(), "user1", "pass.1");
  Microsocks socks("u", "p");
  // Stands in for a proxy and counts who connects. The real proxies could not show a connection
  // that was made and then dropped; this one can.
  velmora::test::SilentListener watch;
  ASSERT_TRUE(http.ready() && socks.ready() && watch.ready());
  LocaleShell sh(geo.host());
  auto ask = [&](const std::string& scheme, int port, const std::string& user, const std::string& pass) {
    return sh.ask({{"scheme", scheme}, {"host", "127.0.0.1"}, {"port", port}, {"username", user}, {"password", pass}});
  };
  // The first two entries are working proxies with valid credentials, used again at the end. The
  // other two lead to the listener, so that any connection attempt is counted. Keep this order,
  // since the last loop takes entries 0 and 1.
  struct Proxy {
    std::string scheme;
    int port;
    std::string user, pass;
  } proxies[] = {{"http", http.port(), "user1", "pass.1"},
                 {"socks5", socks.port(), "u", "p"},
                 {"socks5h", watch.port(), "u", "p"},
                 {"http", watch.port(), "u", "p"}};
  // The NUL is built with a length because the literal "\0" would turn into an empty string, and
  // that row would then test valid credentials.
  const std::string controls[] = {"\r", "\n", "\t", std::string(1, '\0'), "\x7f"};
  for (const auto& px : proxies) {
    for (const auto& c : controls) {
      for (bool in_user : {true, false}) {
        // Only one of the two fields gets the control character, so the user name and the password
        // are each shown to be checked: 4 proxies, 5 characters and 2 fields make 40 calls.
        std::string user = in_user ? px.user + c : px.user, pass = in_user ? px.pass : px.pass + c;
        auto [ok, text] = ask(px.scheme, px.port, user, pass);
        std::string what = px.scheme + " " + std::to_string(px.port) + (in_user ? " user" : " password");
        EXPECT_FALSE(ok) << what << ": " << text;
        EXPECT_EQ(text.rfind("\"代理配置无效：", 0), 0u) << what << ": " << text;
      }
    }
  }
  // Zero hits covers both routes to the service, through a proxy and directly from this machine.
  EXPECT_EQ(geo.hits(), 0);
  EXPECT_EQ(watch.connections(), 0);
  // The same credentials without the control character do get through.
  for (int i = 0; i < 2; ++i) {
    auto [ok, text] = ask(proxies[i].scheme, proxies[i].port, proxies[i].user, proxies[i].pass);
    EXPECT_TRUE(ok) << proxies[i].scheme << ": " << text;
  }
  // The counter was 0 before the loop, so 2 means that each working proxy carried exactly one
  // request. This shows the refusals above were due to the added character, not to a broken setup.
  EXPECT_EQ(geo.hits(), 2);
}
