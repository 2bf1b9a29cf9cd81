// The real velmora_kb under the shell's supervision.
#include "harness.hpp"
#include "shell/sidecars/update/install.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Runs the real knowledge-base service below a headless shell and checks that the shell's record
// of it follows the process through its ready report, key delivery, stop, kill and restart. Most
// tests pin a port in a temporary home, put a user into the backend record, start the service and
// wait for a ready event. The key goes out after that event, so its flag is polled, or
// inject_kb_master_key is called directly. Where it matters, the shell's flag is compared with the
// service's own answer over HTTP. The report test needs no process.
shell::UserInfo user_with_key(std::string key) {
  shell::UserInfo u;
  u.id = 1;
  u.open_id = std::move(key);
  return u;
}

// Asks the service itself, with the port and token of the shell's record, so that a test can tell
// the shell's flag from the key the process holds. Both optionals are dereferenced, so a ready
// report must have come first. A failed request gives a JSON null.
json master_key_status(shell::AppState& st) {
  auto [port, token] = st.kb.with([](shell::KbInfo& k) { return std::make_pair(*k.port, *k.auth); });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/config/master-key/status";
  req.headers = {{"Authorization", token}};
  auto res = http_request(req);
  if (!res) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// Gives -1 when the shell holds no child, which lets a test assert a positive number before it
// looks the process up.
pid_t kb_pid(shell::AppState& st) {
  return st.kb_process.with([](auto& p) { return p ? p->process.pid() : -1; });
}

// The same event also reports the not-ready state, with a null port; the port is looked at only
// once ready is true.
bool ready_event(const json& j) { return j.value("ready", false) && j["port"].is_number(); }

}  // namespace

TEST(KbSupervision, ReadyMasterKeyDeliveredGateOpenStopLeavesNothing) {
  TempHome home;
  pin_kb_port(home);
  Shell sh;
  // The user is in place before the start, so the ready report alone has to lead to the delivery.
  // The spaces around the key do not make it blank.
  sh.state().backend.with([](shell::BackendInfo& b) { b.user = user_with_key(" key with spaces "); });
  shell::start_kb(sh.app);
  auto ready = sh.wait_event("kb:state-changed", ready_event);
  ASSERT_TRUE(ready) << "no ready report";
  ASSERT_TRUE(Shell::eventually([&] { return sh.state().kb.with([](auto& k) { return k.master_key_set; }); }));
  auto info = sh.state().kb.get();
  EXPECT_EQ(info.port, (*ready)["port"].get<std::uint16_t>());
  EXPECT_TRUE(info.auth && !info.auth->empty());
  EXPECT_TRUE(info.version.has_value());
  EXPECT_EQ(master_key_status(sh.state())["data"], (json{{"set", true}}));

  // Read before the stop, which empties kb_process.
  pid_t pid = kb_pid(sh.state());
  ASSERT_GT(pid, 0);
  shell::stop_kb_process(sh.state());
  // Checked without polling: the child has to be gone by the time stop_kb_process returns.
  EXPECT_TRUE(process_gone(pid));
  auto after = sh.state().kb.get();
  EXPECT_FALSE(after.auth || after.port || after.version || after.master_key_set);
  EXPECT_FALSE(sh.state().kb_process.get());
}

TEST(KbSupervision, KeyWaitsForASignedInUserAndIsSentOnce) {
  TempHome home;
  pin_kb_port(home);
  Shell sh;
  shell::start_kb(sh.app);
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  // Leaves time for a delivery that must not happen; checked at once, the flag would be false
  // either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(sh.state().kb.get().master_key_set) << "no user: nothing sent";
  EXPECT_EQ(master_key_status(sh.state())["data"], (json{{"set", false}}));

  sh.state().backend.with([](shell::BackendInfo& b) { b.user = user_with_key("   "); });
  shell::inject_kb_master_key(sh.state());
  EXPECT_FALSE(sh.state().kb.get().master_key_set) << "a blank key is not sent";

  sh.state().backend.with([](shell::BackendInfo& b) { b.user = user_with_key("the-key"); });
  // The direct call has its answer by the time it returns, so the flag is read without polling.
  shell::inject_kb_master_key(sh.state());
  EXPECT_TRUE(sh.state().kb.get().master_key_set);
  // The service already holds it while the shell forgot: the notice counts as delivered.
  sh.state().kb.with([](auto& k) { k.master_key_set = false; });
  shell::inject_kb_master_key(sh.state());
  EXPECT_TRUE(sh.state().kb.get().master_key_set);
}

TEST(KbSupervision, WrongTokenOrNoServiceLeavesTheFlagFalse) {
  TempHome home;
  pin_kb_port(home);
  Shell sh;
  shell::start_kb(sh.app);
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  sh.state().backend.with([](shell::BackendInfo& b) { b.user = user_with_key("the-key"); });
  auto real = sh.state().kb.get();
  // Only the shell's record changes; the process keeps its real token and answers 401.
  sh.state().kb.with([](auto& k) { k.auth = "wrong"; });
  testing::internal::CaptureStderr();
  shell::inject_kb_master_key(sh.state());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sh.state().kb.get().master_key_set);
  EXPECT_NE(log.find("[kb] 注入主密钥失败: HTTP 401"), std::string::npos) << log;

  // With the good token back, only the port is wrong: the request gets no HTTP answer and ends in
  // the other log line.
  sh.state().kb.with([&](auto& k) {
    k.auth = real.auth;
    k.port = 1;  // nothing listens there
  });
  testing::internal::CaptureStderr();
  shell::inject_kb_master_key(sh.state());
  log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sh.state().kb.get().master_key_set);
  EXPECT_NE(log.find("[kb] 注入主密钥请求失败: "), std::string::npos) << log;
  sh.state().kb.with([&](auto& k) { k.port = real.port; });
}

TEST(KbSupervision, RestartReturnsBeforeReadyAndTheNewProcessReportsAgain) {
  TempHome home;
  pin_kb_port(home);
  Shell sh;
  sh.state().backend.with([](shell::BackendInfo& b) { b.user = user_with_key("k"); });
  shell::start_kb(sh.app);
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  pid_t first = kb_pid(sh.state());
  // The stop also clears master_key_set; otherwise the last check could pass on the flag left by
  // the first process.
  shell::stop_kb_process(sh.state());
  ASSERT_TRUE(shell::restart_sidecars(sh.app, shell::kKnowledgeBase));
  // Read before any wait for readiness: the new child must already be recorded when the restart
  // returns.
  pid_t second = kb_pid(sh.state());
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  EXPECT_TRUE(Shell::eventually([&] { return sh.state().kb.get().master_key_set; })) << "key handed over again";
}

TEST(KbSupervision, StopWithoutAChildOnlyResetsTheRecord) {
  TempHome home;
  Shell sh;
  sh.state().kb.with([](auto& k) {
    k.port = 5;
    k.master_key_set = true;
  });
  shell::stop_kb_process(sh.state());
  auto k = sh.state().kb.get();
  EXPECT_FALSE(k.port || k.master_key_set);
}

// A readable line is one JSON object, with spaces around it and unknown keys allowed. A negative
// pid, a port above 65535, a repeated key or text after the object makes the whole line
// unreadable.
TEST(KbReport, LinesAreClassifiedAsTheyAreRead) {
  struct Case {
    std::string line;
    bool readable;
  } cases[] = {
      {R"({"pid":1,"auth":"t","port":9,"login":false,"home":"/h","chrome":"","edge":"","version":"v2.3.2"})", true},
      {R"(  {"code":5,"msg":"m"}  )", true},
      {R"({"error":true,"extra":{"deep":[1,2]}})", true},
      {R"({"pid":-1})", false},
      {R"({"port":70000})", false},
      {R"({"auth":"a","auth":"b"})", false},
      {R"({"error":"yes"})", false},
      {R"(not json)", false},
      {R"([1,2])", false},
      {R"({"auth":"a"} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::read_kb_report(c.line).has_value(), c.readable) << c.line;
  // A null field reads as an absent one and does not spoil the rest of the report.
  auto r = shell::read_kb_report(R"({"auth":null,"port":9,"version":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->auth);
  EXPECT_EQ(r->port, 9);
  EXPECT_EQ(shell::serialize_kb_state({true, 8}), R"({"ready":true,"port":8})");
  EXPECT_EQ(shell::serialize_kb_state({false, std::nullopt}), R"({"ready":false,"port":null})");
}

// A service that ends and is started again without a stop in between (its
// output ended, then a restart) gets the key again at its new ready report.
TEST(KbSupervision, AServiceStartedAgainWithoutAStopGetsTheKeyAgain) {
  TempHome home;
  pin_kb_port(home);
  Shell sh;
  sh.state().backend.with([](shell::BackendInfo& b) { b.user = user_with_key("k-1"); });
  shell::start_kb(sh.app);
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  ASSERT_TRUE(Shell::eventually([&] { return sh.state().kb.get().master_key_set; }));

  pid_t first = kb_pid(sh.state());
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Waits until the shell has noticed the end, so that the restart does not overlap with the
  // handling of the dead process.
  ASSERT_TRUE(sh.wait_event("kb:state-changed", [](const json& j) { return !j["ready"].get<bool>(); }));
  ASSERT_TRUE(shell::restart_sidecars(sh.app, shell::kKnowledgeBase));
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  ASSERT_TRUE(Shell::eventually([&] { return sh.state().kb.get().master_key_set; }));
  // No stop has reset the flag in between, so the service's own answer is the stronger proof.
  EXPECT_EQ(master_key_status(sh.state())["data"], (json{{"set", true}})) << "the new process has the key";
}
