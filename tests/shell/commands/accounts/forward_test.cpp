// The account, platform, proxy, category and platform-settings commands as
// forwarders: each case gives the arguments, the scripted answer, and the
// raw request and result expected, against a recording server on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "shell/app/dispatcher.hpp"
#include "shell/lib/outside_addresses.hpp"
#include "shell/platform/headless.hpp"
#include "shell/sidecars/client/recording_server.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using namespace velmora;
using velmora::shell::AppState;
using velmora::shell::BackendInfo;
using velmora::shell::invoke_dispatch;
namespace platform = velmora::shell::platform;

namespace {

// A success envelope with no data. The tables show code 0 and code 200 both taken as success,
// while 201 fails with its msg as the error. What the null becomes depends on the command:
// get_accounts turns it into [], delete_proxy into null, add_accounts_to_category into zero
// counts, and create_category into an error, having no record to return.
constexpr const char* kOk = R"({"code":0,"msg":"ok","data":null})";

// Runs a headless app on its own thread, with the backend record aimed at the recording server, so
// a command called by name goes through the real dispatcher and its HTTP request can be read back.
// gtest builds a new fixture for each test, so the request log and the record of opened addresses
// start empty every time.
class Forward : public ::testing::Test {
 protected:
  // The state, the addresses and the invoke handler are all in place before the loop thread
  // starts, so no command can run against a half-built app. Keep new managed objects above the
  // line that starts the thread.
  void SetUp() override {
    // The port leads the commands to the recording server, and the token is the one the table test
    // expects back, unchanged and without a scheme word, in the Authorization header.
    state_->backend.with([&](BackendInfo& b) {
      b.port = server_.port();
      b.auth = "tok-9";
    });
    app_.manage(state_);
    velmora::shell::OutsideAddresses addresses;
    // A made-up base address, so that the x_auth_url test can tell a matching address from a
    // foreign one without depending on the built-in setting.
    addresses.x_api_address = "https://api.x.test";
    app_.manage(std::make_shared<velmora::shell::OutsideAddresses>(addresses));
    // The handler captures the fixture by pointer. That holds because TearDown ends and joins the
    // loop before the members are destroyed.
    app_.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app_, inv); });
    loop_ = std::thread([this] { app_.run(nullptr); });
  }
  // exit makes run return, and only then can join finish. Without the join, destroying a thread
  // that is still joinable would end the whole test process through std::terminate.
  void TearDown() override {
    app_.exit(0);
    loop_.join();
  }
  // Blocks until the command has answered. The flag tells success from failure, and the string is
  // JSON text in both cases, so an error arrives as a quoted JSON string and must be parsed before
  // its wording is compared.
  std::pair<bool, std::string> call(const std::string& cmd, json args) {
    platform::InvokePayload p;
    p.json = std::move(args);
    return app_.invoke_and_wait(cmd, std::move(p));
  }

  test::TempHome home_;
  test::RecordingServer server_;
  // Shared with the app through manage, while the fixture keeps its own handle so that SetUp can
  // fill in the backend record.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  platform::HeadlessApp app_;
  std::thread loop_;
};

// One row of the forwarding table. The request fields are compared as exact text. The result is
// compared whole when ok is true, but only as a prefix of the error when it is false, so a row can
// leave out a tail that depends on the parser.
struct Case {
  const char* cmd;
  json args;
  std::string answer;  // the envelope the server gives
  const char* method;
  std::string target;
  std::string body;  // "" for none
  bool ok;
  std::string result;  // JSON text of the value, or the error text
};

TEST_F(Forward, EveryForwarderSendsItsRequestAndShapesItsAnswer) {
  // One account as the backend sends it: a nested platform, flags as an object and proxy_id as
  // text. It is used after the loop, where the converted fields are checked one at a time.
  const std::string account =
      R"({"id":4,"name":"a","platform":{"id":2,"name":"P","icon":"i.png","plat_type":"video"},"flags":{"x":1},"proxy_id":"7"})";
  // The rows fix how optional values travel. login_account leaves out a missing or null proxy but
  // sends an empty one, whereas set_account_fingerprint keeps a null flags in the body. POST
  // commands without fields still send {}, while GET and DELETE send no body. For get_proxies an
  // empty keyword and a health of "all" or "Available" add nothing to the query; only the exact
  // words "available" and "unavailable" become true and false. Query text is percent-encoded byte
  // by byte, so a space is %20 and 中 is %E4%B8%AD.
  const Case cases[] = {
      {"get_accounts", json::object(), kOk, "GET", "/account/list", "", true, "[]"},
      {"get_platforms", json::object(),
       R"({"code":200,"msg":"","data":[{"id":1,"name":"B","login_path":"/l","created_at":"t"}]})", "GET",
       "/platform/list", "", true,
       R"([{"id":1,"name":"B","plat_type":null,"icon":null,"status":null,"article":null,"graph_text":null,"video":null}])"},
      {"login_account", {{"platformId", 3}}, kOk, "POST", "/account/login/3", "{}", true, "null"},
      {"login_account",
       {{"platformId", 3}, {"aid", 9}, {"proxy", nullptr}},
       kOk,
       "POST",
       "/account/login/3",
       R"({"aid":9})",
       true,
       "null"},
      {"login_account",
       {{"platformId", 3}, {"aid", 9}, {"proxy", ""}},
       kOk,
       "POST",
       "/account/login/3",
       R"({"proxy":"","aid":9})",
       true,
       "null"},
      {"open_account_manager", {{"aids", json::array()}}, kOk, "POST", "/account/openManager?", "{}", true, "null"},
      {"open_account_manager", {{"aids", {5, 5}}}, kOk, "POST", "/account/openManager?aid=5&aid=5", "{}", true, "null"},
      {"delete_account",
       {{"aid", 0}},
       R"({"code":200,"msg":"","data":{"x":1}})",
       "DELETE",
       "/account/delete/0",
       "",
       true,
       "null"},
      {"set_account_fingerprint",
       {{"aid", 8}, {"flags", nullptr}},
       kOk,
       "POST",
       "/account/setFingerprint/8",
       R"({"aid":8,"flags":null})",
       true,
       "null"},
      {"set_account_fingerprint",
       {{"aid", 8}, {"flags", {{"deep", {{"k", "v"}}}}}},
       kOk,
       "POST",
       "/account/setFingerprint/8",
       R"({"aid":8,"flags":{"deep":{"k":"v"}}})",
       true,
       "null"},
      {"bind_proxy",
       {{"accountId", 12}, {"proxyId", 3}},
       kOk,
       "POST",
       "/account/bind/proxy",
       R"({"account_id":12,"proxy_id":3})",
       true,
       "null"},
      {"oauth_auth_res", json::object(), kOk, "GET", "/oauth/authRes", "", true, R"({"authing":false,"error":""})"},
      {"oauth_auth_res", json::object(), R"({"code":200,"msg":"","data":{"authing":true}})", "GET", "/oauth/authRes",
       "", true, R"({"authing":true,"error":""})"},
      {"set_account_remark",
       {{"aid", 2}, {"remark", ""}},
       kOk,
       "POST",
       "/account/setRemark/2",
       R"({"remark":""})",
       true,
       "null"},
      {"set_account_sort",
       {{"aid", 2}, {"sort", 4294967295u}},
       kOk,
       "POST",
       "/account/setSort/2",
       R"({"sort":4294967295})",
       true,
       "null"},
      {"unbind_proxy", {{"aid", 2}}, kOk, "POST", "/account/unbind/proxy/2", "{}", true, "null"},
      {"get_proxies", json::object(), kOk, "GET", "/proxy/list", "", true, "[]"},
      {"get_proxies", {{"keyword", ""}, {"health", "all"}}, kOk, "GET", "/proxy/list", "", true, "[]"},
      {"get_proxies", {{"health", "unavailable"}}, kOk, "GET", "/proxy/list?health=false", "", true, "[]"},
      {"get_proxies", {{"health", "Available"}}, kOk, "GET", "/proxy/list", "", true, "[]"},
      {"get_proxies",
       {{"keyword", "a&b=#+% 中"}, {"health", "available"}},
       R"({"code":0,"msg":"","data":[{"id":1,"host":"h"}]})",
       "GET",
       "/proxy/list?keyword=a%26b%3D%23%2B%25%20%E4%B8%AD&health=true",
       "",
       true,
       R"([{"id":1,"scheme":null,"host":"h","port":null,"username":null,"password":null,"delay":null,"created_at":null,"updated_at":null}])"},
      {"create_proxy",
       {{"scheme", "http"}, {"host", "h"}, {"port", 8080}},
       kOk,
       "POST",
       "/proxy/create",
       R"({"scheme":"http","host":"h","port":8080})",
       true,
       "null"},
      {"create_proxy",
       {{"scheme", "http"}, {"host", "h"}, {"port", 1}, {"username", ""}},
       kOk,
       "POST",
       "/proxy/create",
       R"({"scheme":"http","host":"h","port":1,"username":""})",
       true,
       "null"},
      {"update_proxy",
       {{"pid", 0}, {"scheme", "socks5"}, {"host", "h"}, {"port", 65535}, {"username", "u"}, {"password", "p@:/#%"}},
       kOk,
       "POST",
       "/proxy/update/0",
       R"({"scheme":"socks5","host":"h","port":65535,"username":"u","password":"p@:/#%"})",
       true,
       "null"},
      {"delete_proxy", {{"pid", 5}}, kOk, "DELETE", "/proxy/delete/5", "", true, "null"},
      {"check_proxy",
       {{"pid", 5}},
       R"({"code":200,"msg":"","data":{"delay":5}})",
       "POST",
       "/proxy/check/5",
       "{}",
       true,
       "null"},
      {"batch_check_proxies", json::object(), kOk, "POST", "/proxy/batch/check", "{}", true,
       R"({"total":null,"health":null,"timeout":null,"failed":null})"},
      {"import_proxies",
       {{"path", "/tmp/a b.txt"}},
       kOk,
       "POST",
       "/proxy/import",
       R"({"path":"/tmp/a b.txt"})",
       true,
       "null"},
      {"export_proxies",
       {{"path", "/tmp/a b&c.txt"}},
       kOk,
       "GET",
       "/proxy/export?path=%2Ftmp%2Fa%20b%26c.txt",
       "",
       true,
       "null"},
      {"get_plat_sets", {{"platformId", 7}}, kOk, "GET", "/platSet/list/7", "", true, "[]"},
      {"create_plat_set",
       {{"name", "n"}, {"description", ""}, {"platformId", 7}, {"setting", nullptr}},
       kOk,
       "POST",
       "/platSet/create",
       R"({"name":"n","description":"","platform_id":7})",
       true,
       "null"},
      {"update_plat_set",
       {{"id", 3},
        {"name", "n"},
        {"description", "d"},
        {"platformId", 7},
        {"setting", {{"a", [] { return json::array({1}); }()}}}},
       kOk,
       "POST",
       "/platSet/update/3",
       R"({"name":"n","description":"d","platform_id":7,"setting":{"a":[1]}})",
       true,
       "null"},
      {"set_plat_set_default", {{"id", 3}}, kOk, "POST", "/platSet/default/3", "{}", true, "null"},
      {"toggle_plat_set_enable", {{"id", 3}}, kOk, "POST", "/platSet/enable/3", "{}", true, "null"},
      {"delete_plat_set", {{"id", 3}}, kOk, "DELETE", "/platSet/delete/3", "", true, "null"},
      {"get_categories", json::object(), R"({"code":200,"msg":"","data":[{"id":1,"name":"c","extra":true}]})", "GET",
       "/category/list", "", true,
       R"([{"id":1,"name":"c","description":null,"account_count":null,"created_at":null,"updated_at":null}])"},
      {"create_category",
       {{"name", ""}, {"description", nullptr}},
       R"({"code":0,"msg":"","data":{"id":2,"name":""}})",
       "POST",
       "/category/create",
       R"({"name":"","description":""})",
       true,
       R"({"id":2,"name":"","description":null,"account_count":null,"created_at":null,"updated_at":null})"},
      {"create_category",
       {{"name", "x"}},
       kOk,
       "POST",
       "/category/create",
       R"({"name":"x","description":""})",
       false,
       "创建分类失败"},
      {"update_category",
       {{"cid", 18446744073709551615u}, {"name", "x"}, {"description", "d"}},
       kOk,
       "POST",
       "/category/update/18446744073709551615",
       R"({"name":"x","description":"d"})",
       false,
       "更新分类失败"},
      {"delete_category", {{"cid", 1}}, kOk, "DELETE", "/category/delete/1", "", true, "null"},
      {"set_account_categories",
       {{"aid", 1}, {"cids", json::array()}},
       kOk,
       "POST",
       "/category/setForAccount/1",
       R"({"cids":[]})",
       true,
       "null"},
      {"add_accounts_to_category",
       {{"cid", 1}, {"aids", {3, 4}}},
       kOk,
       "POST",
       "/category/addAccounts/1",
       R"({"aids":[3,4]})",
       true,
       R"({"total":0,"added":0,"skipped":0})"},
      {"delete_accounts_in_category",
       {{"cid", 1}, {"aids", {3}}},
       R"({"code":0,"msg":"","data":{"total":1}})",
       "POST",
       "/category/deleteAccounts/1",
       R"({"aids":[3]})",
       false,
       "响应解析失败: "},
      {"delete_account",
       {{"aid", 1}},
       R"({"code":201,"msg":"不能删除","data":{"whatever":1}})",
       "DELETE",
       "/account/delete/1",
       "",
       false,
       "不能删除"},
  };
  for (const auto& c : cases) {
    server_.answer(200, c.answer);
    // Taken before the call because the server keeps the requests of all earlier rows; the
    // difference shows that this row sent exactly one.
    std::size_t before = server_.requests().size();
    auto [ok, text] = call(c.cmd, c.args);
    // This has to stop the test rather than just note a failure: if the command sent nothing,
    // last() would give the request of the row before, and the checks below would compare the
    // wrong one.
    ASSERT_EQ(server_.requests().size(), before + 1) << c.cmd << " " << c.args;
    auto r = server_.last();
    EXPECT_EQ(r.method, c.method) << c.cmd;
    EXPECT_EQ(r.target, c.target) << c.cmd << " " << c.args;
    // The body is compared as raw text, so key order counts as well as content:
    // {"proxy":"","aid":9} passes, and the same pair the other way round would not.
    EXPECT_EQ(r.body, c.body) << c.cmd << " " << c.args;
    EXPECT_EQ(r.header("Authorization"), "tok-9");
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.args << ": " << text;
    if (c.ok) {
      EXPECT_EQ(text, c.result) << c.cmd << " " << c.args;
    } else {
      // The error is unwrapped from its JSON string, then cut to the length of the expected text.
      // "响应解析失败: " thus matches whatever detail follows it, while a backend msg such as "不能删除" is
      // given in full.
      std::string err = json::parse(text).get<std::string>();
      EXPECT_EQ(err.substr(0, c.result.size()), c.result) << c.cmd << ": " << err;
    }
  }
  // A raw-enough accounts answer converts: the platform is flattened.
  server_.answer(200, R"({"code":200,"msg":"","data":[)" + account + "]}");
  auto [ok, text] = call("get_accounts", json::object());
  ASSERT_TRUE(ok) << text;
  json item = json::parse(text)[0];
  // Three conversions are checked here: platform.name moves up to platform_name, the text "7"
  // becomes the number 7, and the flags object becomes a string holding its JSON text.
  EXPECT_EQ(item["platform_name"], "P");
  EXPECT_EQ(item["proxy_id"], 7);
  EXPECT_EQ(item["flags"], R"({"x":1})");
}

// Arguments are checked before any request is built, so a wrong type, a missing key or a number
// out of range must fail with "invalid args" and leave the server untouched.
TEST_F(Forward, ArgumentFaultsSendNothing) {
  // Several rows sit one step past a value the forwarding table accepts: port 65536 against 65535,
  // and sort 4294967296 against 4294967295. 5.0 is refused although it is a whole number, because
  // it is a JSON float. Null and missing are also kept apart: flags may be null but not absent,
  // while remark may be empty but not null.
  const std::pair<const char*, json> cases[] = {
      {"delete_account", {{"aid", -1}}},
      {"delete_account", {{"aid", 5.0}}},
      {"delete_account", {{"aid", "5"}}},
      {"delete_account", {{"aid", 18446744073709551616.0}}},
      {"delete_account", json::object()},
      {"update_proxy", {{"pid", 1}, {"scheme", "http"}, {"host", "h"}, {"port", 65536}}},
      {"set_account_sort", {{"aid", 1}, {"sort", 4294967296u}}},
      {"set_account_sort", {{"aid", 1}, {"sort", -1}}},
      {"set_account_remark", {{"aid", 1}, {"remark", nullptr}}},
      {"open_account_manager", {{"aids", {1, "2"}}}},
      {"open_account_manager", {{"aids", nullptr}}},
      {"set_account_fingerprint", {{"aid", 1}}},
      {"create_plat_set", {{"name", "n"}, {"description", "d"}}},
      {"login_account", {{"platformId", 1}, {"proxy", 5}}},
      {"add_accounts_to_category", {{"cid", 1}, {"aids", {1.5}}}},
  };
  for (const auto& [cmd, args] : cases) {
    auto [ok, text] = call(cmd, args);
    EXPECT_FALSE(ok) << cmd << " " << args;
    EXPECT_NE(text.find("invalid args"), std::string::npos) << cmd << " " << args << ": " << text;
  }
  // Checked once after the loop, which is enough: the log is never cleared, so a request from any
  // row would still be in it.
  EXPECT_TRUE(server_.requests().empty());
}

// The address is opened first and compared with the configured X address afterwards. A foreign
// address therefore still opens, and the user gets a hint about the key settings as the result.
TEST_F(Forward, XAddressIsOpenedThenTestedAgainstTheXApi) {
  server_.answer(200, R"({"code":0,"msg":"","data":"https://api.x.test/oauth?state=1&x=2"})");
  auto [ok, text] = call("x_auth_url", {{"proxy", "socks5://127.0.0.1:1080"}});
  EXPECT_TRUE(ok) << text;
  EXPECT_EQ(server_.last().body, R"({"proxy":"socks5://127.0.0.1:1080"})");
  server_.answer(200, R"({"code":0,"msg":"","data":"https://other.test/oauth"})");
  // second is the raw JSON text, which is why the expected string carries its own quotes.
  EXPECT_EQ(call("x_auth_url", json::object()).second, "\"请根据操作手册完成 X API Key & Secret 的配置\"");
  server_.answer(200, R"({"code":0,"msg":"","data":"https://API.X.TEST/oauth"})");
  // This address differs from the configured one only in letter case, yet it gets the hint: the
  // comparison is case-sensitive.
  EXPECT_EQ(call("x_auth_url", json::object()).second, "\"请根据操作手册完成 X API Key & Secret 的配置\"");
  server_.answer(200, kOk);
  EXPECT_EQ(call("x_auth_url", json::object()).second, "\"获取 X 授权地址失败\"");
  // Both non-X addresses were opened before the hint.
  EXPECT_EQ(app_.record().opened.size(), 3u);
}

TEST_F(Forward, YoutubeAddressIsOpenedOnlyWhenItIsAWebAddress) {
  server_.answer(200, R"({"code":0,"msg":"","data":"https://accounts.example/o?a=1&b=2"})");
  auto [ok, text] = call("youtube_auth_url", {{"proxy", nullptr}});
  EXPECT_TRUE(ok) << text;
  // A null proxy is dropped rather than sent as null, which leaves an empty object as the body.
  EXPECT_EQ(server_.last().body, "{}");
  // An empty address, three schemes other than the web ones, and "http:" with a scheme but no
  // host. All must be refused before anything is handed to the system to open.
  for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "ms-settings:x", "http:"}) {
    server_.answer(200, json{{"code", 0}, {"msg", ""}, {"data", bad}}.dump());
    auto [ok2, text2] = call("youtube_auth_url", json::object());
    EXPECT_FALSE(ok2) << bad;
    // rfind with position 0 can only match at the start, so this is a starts-with test; the reason
    // after the colon is left open.
    EXPECT_EQ(json::parse(text2).get<std::string>().rfind("打开授权地址失败: ", 0), 0u) << bad << ": " << text2;
  }
  server_.answer(200, kOk);
  // No address at all has its own message, different from the one for an address that was given
  // but could not be opened.
  EXPECT_EQ(call("youtube_auth_url", json::object()).second, "\"获取 YouTube 授权地址失败\"");
  auto opened = app_.record().opened;
  // Seven calls were made in this test, and only the first may have opened anything; its query
  // string must come through with the & intact.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://accounts.example/o?a=1&b=2");
}

}  // namespace
