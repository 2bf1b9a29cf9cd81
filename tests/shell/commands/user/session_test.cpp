// The user commands against the backend stand-in with state, started by the
// shell's supervision under a temporary HOME; the real velmora_kb where the
// master key matters.
#include <sys/stat.h>

#include <httplib.h>

#include <atomic>
#include <fstream>

#include "shell/app/dispatcher.hpp"
#include "shell/sidecars/harness.hpp"
#include "support/test_server.hpp"
#include "velmora/common/encoding.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Reads one JSON value per line in the order written. A log that does not exist yet gives an empty
// list, which is how a test can show that nothing was sent.
std::vector<json> recorded(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// Runs the shell against a scripted backend in a temporary home. After start(), the helpers
// call(), value() and error() send commands through the dispatcher, and requests() reads back what
// the backend received. The member order matters: record_ is built from the path of home_, and
// destruction in reverse takes down the shell before the script and the home it uses.
class UserSession : public ::testing::Test {
 protected:
  // The script and the fake binary are installed before the shell is created, and the handler is
  // set before the backend starts. `user_state` shapes the backend's answers, and `login` is what
  // its start-up report claims. The last step waits for a state event with a numeric port, because
  // commands sent earlier would find no backend to talk to.
  void start(json user_state = json::object(), bool login = false) {
    script_.emplace(json{
        {"token", "tok-u"},
        {"record", record_},
        {"user_state", user_state},
        {"steps", {{{"report", {{"login", login}, {"auth", "$auth"}, {"port", "$port"}, {"version", "v2.3.11"}}}}}}});
    install_fake_backend();
    sh_.emplace();
    sh_->app.set_invoke_handler(
        [this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(sh_->app, inv); });
    auto path = shell::ensure_sidecars(sh_->app, shell::kBackend);
    ASSERT_TRUE(path) << path.error();
    shell::start_backend(sh_->app, *path);
    ASSERT_TRUE(sh_->wait_event("daemon:state-changed", [](const json& j) { return j["port"].is_number(); }));
  }
  // The answer: {"ok": bool, "value"/"error": ...}.
  json call(const std::string& cmd, json args = json::object()) {
    shell::platform::InvokePayload p;
    p.json = std::move(args);
    auto [ok, text] = sh_->app.invoke_and_wait(cmd, std::move(p));
    // This form of parse does not throw on text that is not JSON but gives a discarded value, so a
    // malformed answer shows up in the checks of the caller.
    json v = json::parse(text, nullptr, false);
    return ok ? json{{"ok", true}, {"value", v}} : json{{"ok", false}, {"error", v}};
  }
  // Expects a refusal and returns its message. An error that is not a string comes back as the
  // dump of the whole answer, so a failed comparison still shows what arrived.
  std::string error(const std::string& cmd, json args = json::object()) {
    json a = call(cmd, std::move(args));
    EXPECT_FALSE(a["ok"].get<bool>()) << cmd << ": " << a;
    return a.value("error", json("")).is_string() ? a["error"].get<std::string>() : a.dump();
  }
  // Expects success. After a refusal the failure is reported and null is returned, since the
  // non-const operator[] inserts the missing key; the test then goes on.
  json value(const std::string& cmd, json args = json::object()) {
    json a = call(cmd, std::move(args));
    EXPECT_TRUE(a["ok"].get<bool>()) << cmd << ": " << a;
    return a["value"];
  }
  // The log is read anew on each call, so the result is a snapshot, and its last element is the
  // latest request for that path.
  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    for (auto& r : recorded(record_))
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  shell::AppState& state() { return sh_->state(); }

  TempHome home_;
  std::string record_ = home_.path() + "/requests.jsonl";
  std::optional<FakeScript> script_;
  std::optional<Shell> sh_;
};

TEST_F(UserSession, SignInStoresTheUserAndAnswersTheStoredCopy) {
  start();
  EXPECT_TRUE(value("get_user_info").is_null());  // signed out: no request
  EXPECT_TRUE(requests("/user/info").empty());
  json r = value("verify_code", {{"code", "  ab12CD  "}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["message"], "登录成功");
  EXPECT_EQ(r["user"]["name"], "tester");
  auto logins = requests("/user/login");
  ASSERT_EQ(logins.size(), 1u);
  // Comparing the raw body shows that the code was trimmed before it was sent and that no other
  // key goes with it.
  EXPECT_EQ(logins[0]["body"], R"({"code":"ab12CD"})");
  EXPECT_EQ(logins[0]["authorization"], "tok-u");
  EXPECT_TRUE(state().backend.get().login);
  EXPECT_EQ(value("get_user_info")["name"], "tester");
  EXPECT_TRUE(requests("/user/info").empty());  // the stored copy
  // Refreshing goes to the backend even though a user is stored, which makes this the first
  // /user/info request of the test.
  EXPECT_EQ(value("refresh_user_info")["name"], "tester");
  EXPECT_EQ(requests("/user/info").size(), 1u);
}

TEST_F(UserSession, RefusedOrEmptyLoginsChangeNothing) {
  // Three backend answers: a refusal whose msg is passed on, a success code with null data that
  // still counts as a failed login, and code 0, which is a success. For the last one the shell
  // answers with its own message, not the backend's "whatever".
  start(
      {{"codes",
        {{"expired1", {{"code", 401}, {"msg", "验证码已过期，请重新获取"}}},
         {"nouser", {{"code", 200}, {"msg", "ok"}, {"data", nullptr}}},
         {"zero",
          {{"code", 0},
           {"msg", "whatever"},
           {"data",
            {{"id", 9}, {"created_at", ""}, {"updated_at", ""}, {"name", "z"}, {"avatar", ""}, {"open_id", ""}}}}}}}});
  EXPECT_EQ(error("verify_code", {{"code", "expired1"}}), "验证码已过期，请重新获取");
  EXPECT_EQ(error("verify_code", {{"code", "nouser"}}), "登录响应缺少用户信息");
  EXPECT_FALSE(state().backend.get().login);
  EXPECT_FALSE(state().backend.get().user.has_value());
  EXPECT_EQ(error("verify_code", {{"code", "12-34"}}), "参数无效: 验证码只能包含字母和数字");
  EXPECT_EQ(requests("/user/login").size(), 2u);  // the bad code was never sent
  EXPECT_EQ(value("verify_code", {{"code", "zero"}})["message"], "登录成功");
  // A missing argument is refused with an error that names it.
  EXPECT_NE(error("verify_code", json::object()).find("code"), std::string::npos);
}

TEST_F(UserSession, InputRulesWinWhileTheBackendIsDown) {
  // The shell is created without start(), so no backend runs. Bad input must get its own message,
  // while valid input gets as far as the "not started" error; the codes " " and "abc" show both
  // outcomes.
  sh_.emplace();
  sh_->app.set_invoke_handler(
      [this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(sh_->app, inv); });
  EXPECT_EQ(error("verify_code", {{"code", " "}}), "参数无效: 验证码不能为空");
  EXPECT_EQ(error("verify_code", {{"code", "abc"}}), "velmora_server进程未启动，请按下方提示操作");
  EXPECT_EQ(error("update_profile"), "参数无效: 请提供要修改的名字或头像");
  EXPECT_EQ(error("set_user_sys", {{"settings", {{"browserType", 4}}}}),
            "参数无效: 浏览器类型必须是 1（Chrome）、2（Edge）或 3（指纹浏览器）");
  EXPECT_EQ(error("save_image_hosting_config", {{"body", {{"provider", "GitHub"}}}}),
            "参数无效: 图床类型无效，必须为 github、s3、smms 或 picgo");
  // An absent provider passes the rule that refuses an unknown one, so this call fails only on the
  // missing backend.
  EXPECT_EQ(error("save_image_hosting_config", {{"body", json::object()}}),
            "velmora_server进程未启动，请按下方提示操作");
  EXPECT_EQ(error("open_external_url", {{"url", "ftp://x"}}), "参数无效: 仅支持 http/https 链接");
  // Sign-out works without a backend too.
  EXPECT_TRUE(value("clear_auth_state").is_null());
}

TEST_F(UserSession, SignOutClearsEverythingAndALateUserIsDropped) {
  // The delay keeps the user fetch open for 600 ms while the sign-out starts about 200 ms into it,
  // so the fetched user arrives after the state was cleared and has to be dropped.
  start({{"delay_ms", {{"GET /user/info", 600}}}});
  ASSERT_TRUE(value("verify_code", {{"code", "abc"}})["success"]);
  // Registers a running publish and keeps its token, so that the test can see the sign-out cancel
  // it.
  CancellationToken running =
      state().publishes.start(shell::QueuedPublish{"task-1", "article", 1, {}, "t", 1}).run->token;
  std::thread slow([&] { value("refresh_user_info"); });
  // Gives the thread time to send its request. If the sign-out came first, no late answer would be
  // tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(value("clear_auth_state").is_null());
  // The state is read only after the join, when the late answer has been handled.
  slow.join();
  auto b = state().backend.get();
  EXPECT_FALSE(b.login);
  EXPECT_FALSE(b.user.has_value()) << "a user fetched before the sign-out was stored after it";
  EXPECT_TRUE(running.is_cancelled());
  EXPECT_EQ(requests("/user/logout").size(), 1u);
  EXPECT_EQ(requests("/user/logout")[0]["body"], "{}");
  EXPECT_TRUE(value("get_user_info").is_null());
}

TEST_F(UserSession, BrowserSettings) {
  start();
  ASSERT_TRUE(value("verify_code", {{"code", "abc"}})["success"]);
  // Nothing has been saved yet, so these are the defaults, among them the shell's own proxy check
  // address.
  json none = value("get_user_sys");
  EXPECT_EQ(
      none,
      json::parse(R"({"watchEnable":true,"watchInterval":30,"browserType":1,"fingerBrowser":"","proxyCheckAddr":")" +
                  shell::default_proxy_check_addr() + R"("})"));
  // Browser type 3 needs an executable path, and one made only of white space, U+3000 included,
  // counts as missing.
  EXPECT_EQ(error("set_user_sys", {{"settings", {{"browserType", 3}, {"fingerBrowser", " \u3000"}}}}),
            "参数无效: 使用指纹浏览器时，需要指定可执行文件路径");
  EXPECT_TRUE(
      value("set_user_sys", {{"settings", {{"browserType", 3}, {"fingerBrowser", " /opt/fp "}, {"watchInterval", -5}}}})
          .is_null());
  // The refused call sent nothing, so there is one request. A watchEnable left out of the settings
  // goes out as false, although reading gave true before any save. The path keeps its outer
  // spaces: trimming serves the emptiness check only.
  auto sets = requests("/user/set");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(
      sets[0]["body"],
      R"({"watchEnable":false,"watchInterval":-5,"browserType":3,"fingerBrowser":" /opt/fp ","proxyCheckAddr":")" +
          shell::default_proxy_check_addr() + R"("})");
  EXPECT_EQ(value("get_user_sys")["fingerBrowser"], " /opt/fp ");
  // A fraction does not fit the integer field, and the error names the argument as a whole.
  EXPECT_NE(error("set_user_sys", {{"settings", {{"watchInterval", 1.5}}}}).find("settings"), std::string::npos);
}

TEST_F(UserSession, ImageHostingCarriesOnlyTheDeclaredKeys) {
  start();
  json got = value("get_image_hosting_config");
  EXPECT_EQ(got["provider"], "github");
  EXPECT_EQ(got["github"]["branch"], "main");
  EXPECT_EQ(got["picgo"]["base_url"], "http://127.0.0.1:36677");
  EXPECT_FALSE(got.contains("clear_credentials"));
  // Mixes declared keys with unknown ones at both levels. The unknown keys and the null
  // session_token must be gone from the request, while `false` is a real value and has to stay.
  json body = {{"provider", "s3"},
               {"unknown", 1},
               {"clear_credentials", false},
               {"s3", {{"bucket", "b"}, {"secret_access_key", "sk-1"}, {"session_token", nullptr}, {"extra", "x"}}}};
  json saved = value("save_image_hosting_config", {{"body", body}});
  auto sent = json::parse(requests("/imageHost/config").back()["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("unknown"));
  EXPECT_FALSE(sent["s3"].contains("extra"));
  EXPECT_FALSE(sent["s3"].contains("session_token"));
  EXPECT_EQ(sent["s3"]["secret_access_key"], "sk-1");
  EXPECT_EQ(sent["clear_credentials"], false);
  EXPECT_FALSE(sent["github"].contains("token"));
  EXPECT_EQ(saved["s3"]["bucket"], "b");
  EXPECT_EQ(value("test_image_hosting_config", {{"body", body}}), json({{"url", "https://img.example/s3/test.png"}}));
  // Provider names are matched exactly, so upper case, a leading space and an empty string are all
  // refused before a request is made; the count below stays at the one valid test.
  for (const char* bad : {"S3", " github", ""})
    EXPECT_EQ(error("test_image_hosting_config", {{"body", {{"provider", bad}}}}),
              "参数无效: 图床类型无效，必须为 github、s3、smms 或 picgo")
        << bad;
  EXPECT_EQ(requests("/imageHost/test").size(), 1u);
}

TEST_F(UserSession, WebhookTestReachesTheSavedAddressOnce) {
  start();
  httplib::Server hook;
  // Atomic because the server's threads run the handler while the test thread reads the count and
  // changes the status.
  std::atomic<int> calls{0};
  std::atomic<int> status{200};
  hook.Post("/hook", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    res.status = status.load();
  });
  // Binding before the listening thread starts makes the port known in time for the URL that is
  // saved below.
  int port = hook.bind_to_any_port("127.0.0.1");
  velmora::test::end_idle_connections_soon(hook);
  std::thread t([&] { hook.listen_after_bind(); });
  EXPECT_EQ(value("get_webhook_config"),
            json::parse(R"({"id":null,"enabled":false,"provider":"","url":"","secret":""})"));
  // The body has no secret, and the error must name the missing key.
  EXPECT_NE(
      error("save_webhook_config", {{"body", {{"enabled", true}, {"provider", "x"}, {"url", ""}}}}).find("secret"),
      std::string::npos);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  json saved = value("save_webhook_config",
                     {{"body", {{"enabled", true}, {"provider", "feishu"}, {"url", url}, {"secret", "s-1"}}}});
  EXPECT_EQ(saved, json({{"id", 1}, {"enabled", true}, {"provider", "feishu"}, {"url", url}, {"secret", "s-1"}}));
  // The request carries the four given fields in a fixed order and no id; the id 1 in the answer
  // comes from the backend.
  EXPECT_EQ(requests("/webhook/config").back()["body"],
            R"({"enabled":true,"provider":"feishu","url":")" + url + R"(","secret":"s-1"})");
  EXPECT_TRUE(value("test_webhook").is_null());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(requests("/webhook/test").back()["body"], "{}");
  status = 500;
  EXPECT_EQ(error("test_webhook"), "Webhook 返回 HTTP 500");
  hook.stop();
  t.join();
  // rfind at position 0 is a prefix test. The hook has been stopped, and the rest of the message
  // depends on how the connection fails, so only its start is fixed.
  EXPECT_EQ(error("test_webhook").rfind("Webhook 请求失败: ", 0), 0u);
}

TEST_F(UserSession, DashboardAndExportImport) {
  // The overview answers success without data, which the command turns into zero counts and an
  // empty chart instead of an error.
  start({{"fail", {{"GET /home/overview", {{"code", 0}, {"msg", "ok"}}}}}});
  json dash = value("get_dashboard");
  EXPECT_EQ(dash["article_data"]["count"], 3);
  EXPECT_EQ(
      value("get_overview"),
      json::parse(
          R"({"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0},"chart_data":[]})"));
  std::string file = home_.path() + "/export.json";
  json exported = value("sys_export", {{"path", file}});
  EXPECT_EQ(exported["file_path"], file);
  EXPECT_TRUE(exported["errors"].is_null());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  // A truncated export or an image is refused and the data stays.
  std::string text = read_text(file);
  write_text(home_.path() + "/cut.json", text.substr(0, text.size() / 2));
  write_text(home_.path() + "/pic.png", std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(error("sys_import", {{"path", home_.path() + "/cut.json"}}), "导入文件无效");
  EXPECT_EQ(error("sys_import", {{"path", home_.path() + "/pic.png"}}), "导入文件无效");
  EXPECT_EQ(value("get_dashboard"), dash);
  EXPECT_EQ(value("sys_import", {{"path", file}})["errors"], json::array());
  // A path of the wrong type is refused before anything is sent, so the export count below remains
  // one.
  EXPECT_NE(error("sys_export", {{"path", 5}}).find("path"), std::string::npos);
  EXPECT_EQ(requests("/sys/export").size(), 1u);
}

TEST_F(UserSession, DataDirectoryAndLinks) {
  start();
  // The directory has to exist first, since open_data_dir refuses a missing one.
  std::filesystem::create_directories(home_.data_dir());
  EXPECT_TRUE(value("open_data_dir").is_null());
  // Outer spaces are trimmed, while the query and the fragment reach the opener unchanged.
  EXPECT_TRUE(value("open_external_url", {{"url", "  https://e.test/a?x=1&y=2#f "}}).is_null());
  auto opened = sh_->app.record().opened;
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], home_.data_dir());
  EXPECT_EQ(opened[1], "https://e.test/a?x=1&y=2#f");
  for (const char* bad : {"HTTP://e.test", "javascript:alert(1)", "", "file:///etc/passwd"})
    EXPECT_EQ(error("open_external_url", {{"url", bad}}), "参数无效: 仅支持 http/https 链接") << bad;
}

TEST(UserDataDir, AFileInItsPlaceIsNotOpened) {
  TempHome home;
  shell::platform::HeadlessApp app;
  app.manage(std::make_shared<shell::AppState>());
  app.set_invoke_handler([&](shell::platform::Invocation& inv) { return shell::invoke_dispatch(app, inv); });
  // run() occupies a thread of its own while the test thread sends commands; exit(0) has to come
  // before the join, which would otherwise wait for a loop that never ends.
  std::thread loop([&] { app.run(nullptr); });
  auto call = [&] { return app.invoke_and_wait("open_data_dir", shell::platform::InvokePayload{}); };
  // The answer is compared as raw JSON text, hence the quotes inside the literal. A missing path
  // and a regular file give the same message.
  EXPECT_EQ(call().second, "\"数据目录不存在\"");
  write_text(home.data_dir(), "not a directory");
  EXPECT_EQ(call().second, "\"数据目录不存在\"");
  EXPECT_TRUE(app.record().opened.empty());
  app.exit(0);
  loop.join();
}

}  // namespace

namespace {

// A tiny real image of `format` made by ffmpeg.
std::string make_image(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  std::vector<std::string> args = {"-hide_banner",          "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "color=c=red:s=8x8:d=1", "-frames:v", "1"};
  // ffmpeg applies output options to the file that follows them, so the encoder has to be added
  // before the path.
  if (name.ends_with(".webp")) args.insert(args.end(), {"-c:v", "libwebp"});
  args.push_back(path);
  auto st = run_and_wait("/usr/bin/ffmpeg", args);
  EXPECT_TRUE(st && st->success()) << "ffmpeg " << name;
  return path;
}

TEST_F(UserSession, AvatarsOfEveryFormatUploadAsOnePartWithoutAContentType) {
  start();
  ASSERT_TRUE(value("verify_code", {{"code", "abc"}})["success"]);
  struct Case {
    const char* file;
    const char* uploaded;
  } cases[] = {{"a.png", "avatar.png"}, {"b.JPG", "avatar.jpg"},   {"c.jpeg", "avatar.jpeg"},
               {"d.gif", "avatar.gif"}, {"e.webp", "avatar.webp"}, {"f.bmp", "avatar.bmp"}};
  for (const auto& c : cases) {
    std::string path = make_image(home_.path(), c.file);
    json user = value("update_profile", {{"avatar", path}});
    // The uploaded name is "avatar" with the lower-cased extension, so b.JPG goes out as
    // avatar.jpg and the user's own file name is not sent.
    EXPECT_EQ(user["avatar"], std::string("/avatars/") + c.uploaded) << c.file;
    auto up = requests("/user/avatar").back();
    ASSERT_EQ(up["parts"].size(), 1u) << c.file;
    EXPECT_EQ(up["parts"][0]["name"], "file");
    EXPECT_EQ(up["parts"][0]["filename"], c.uploaded);
    EXPECT_EQ(up["parts"][0]["content_type"], "") << c.file;
    // The log is JSON, which cannot hold raw bytes, so the upload is recorded in base64 and
    // decoded for the comparison.
    EXPECT_EQ(*base64_decode(up["parts"][0]["bytes_b64"].get<std::string>()), read_text(path)) << c.file;
  }
  EXPECT_TRUE(requests("/user/name").empty());
  // The stored user follows each upload, so the last case, the bmp, is what remains.
  EXPECT_EQ(state().backend.get().user->avatar, "/avatars/avatar.bmp");
}

TEST_F(UserSession, AvatarContentMustMatchItsNameAndTheOrderOfRequestsHolds) {
  start({{"fail", {{"POST /user/avatar", {{"code", 500}, {"msg", "头像服务不可用"}}}}}});
  ASSERT_TRUE(value("verify_code", {{"code", "abc"}})["success"]);
  const std::string dir = home_.path();
  // "GIF88a" is neither of the two GIF signatures, "RIFF1234WEB" ends one byte short of "WEBP",
  // and png.jpg is a real PNG under the wrong extension.
  write_text(dir + "/gif88.gif", "GIF88a....");
  write_text(dir + "/riff.webp", "RIFF1234WEB");
  std::string png = make_image(dir, "real.png");
  std::filesystem::copy_file(png, dir + "/png.jpg");
  for (const char* f : {"/gif88.gif", "/riff.webp", "/png.jpg"})
    EXPECT_EQ(error("update_profile", {{"avatar", dir + f}}), "参数无效: 文件内容与扩展名不匹配") << f;
  // An empty name with a valid avatar fails on the name, uploading nothing.
  EXPECT_EQ(error("update_profile", {{"name", ""}, {"avatar", png}}), "参数无效: 名字不能为空");
  EXPECT_TRUE(requests("/user/avatar").empty());
  // The name goes first; the refused avatar ends the command, the stored
  // user keeps its old record.
  EXPECT_EQ(error("update_profile", {{"name", " 新名字 "}, {"avatar", png}}), "头像服务不可用");
  EXPECT_EQ(requests("/user/name").back()["body"], R"({"name":"新名字"})");
  EXPECT_EQ(state().backend.get().user->name, "tester");
  EXPECT_TRUE(requests("/user/info").empty());
  // Only a name: no upload at all.
  EXPECT_EQ(value("update_profile", {{"name", "Ann"}})["name"], "Ann");
  // The one upload on record is the refused one from the command before; the change of name alone
  // added none.
  EXPECT_EQ(requests("/user/avatar").size(), 1u);
  EXPECT_EQ(state().backend.get().user->name, "Ann");
}

TEST_F(UserSession, ProfileWithoutAUserAnswerFails) {
  // The backend answers success but without a user. The update needs that record to answer and
  // store, so it fails and the state stays empty; get_user_sys fails in the same way.
  start({{"fail", {{"GET /user/info", {{"code", 200}, {"msg", "ok"}}}}}});
  EXPECT_EQ(error("update_profile", {{"name", "Ann"}}), "获取用户信息失败");
  EXPECT_FALSE(state().backend.get().user.has_value());
  EXPECT_EQ(error("get_user_sys"), "获取用户信息失败");
}

// The master key reaches the real velmora_kb after a sign-in, and after a
// start-up whose report says a user is signed in, on the first user fetch.
TEST_F(UserSession, SignInHandsTheMasterKeyToTheKnowledgeBase) {
  pin_kb_port(home_);
  start();
  shell::start_kb(sh_->app);
  ASSERT_TRUE(Shell::eventually([&] { return state().kb.get().ready(); }));
  ASSERT_TRUE(value("verify_code", {{"code", "abc"}})["success"]);
  // The flag is polled, as the key may reach the knowledge base only after verify_code has
  // answered.
  ASSERT_TRUE(Shell::eventually([&] { return state().kb.get().master_key_set; }));
  auto kb = state().kb.get();
  // A direct request with the service's own port and credentials shows that it really answers,
  // beyond the flag the shell keeps about it.
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(*kb.port) + "/api/v1/knowledge-bases";
  req.headers = {{"Authorization", *kb.auth}};
  auto res = http_request(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["code"], 200) << res->body;
}

TEST_F(UserSession, AfterASignedInStartTheFirstUserFetchStoresTheUserOnce) {
  pin_kb_port(home_);
  start(json::object(), true);
  // The stand-in signs in through its own login; the report said login true.
  ASSERT_TRUE(state().backend.get().login);
  shell::start_kb(sh_->app);
  ASSERT_TRUE(Shell::eventually([&] { return state().kb.get().ready(); }));
  // Make the stand-in's session signed in without the shell's verify_code.
  auto b = state().backend.get();
  HttpRequest login;
  login.method = "POST";
  login.url = "http://127.0.0.1:" + std::to_string(*b.port) + "/user/login";
  login.headers = {{"Authorization", *b.auth}};
  login.body = R"({"code":"x"})";
  ASSERT_TRUE(http_request(login));
  // The first call fetches the user and stores it, and the second is served from that copy, so one
  // request is expected.
  EXPECT_EQ(value("get_user_info")["name"], "tester");
  EXPECT_EQ(value("get_user_info")["name"], "tester");
  EXPECT_EQ(requests("/user/info").size(), 1u);
  // No verify_code ran in this test, so it is the user fetch that has to lead to the hand-over of
  // the key.
  ASSERT_TRUE(Shell::eventually([&] { return state().kb.get().master_key_set; }));
}

}  // namespace
