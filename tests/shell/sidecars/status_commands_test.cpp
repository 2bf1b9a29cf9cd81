/*
 * Drives the status commands through the real dispatcher and compares their replies with shell
 * state that each test writes directly, so no backend has to be started. Commands go in as they
 * would from the page, and the results come back as a success flag and JSON text.
 */
#include "harness.hpp"
#include "shell/app/dispatcher.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {
// The handler captures this, so a Driven must stay where it was built for as long as commands can
// run.
struct Driven : Shell {
  Driven() {
    app.set_invoke_handler([this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(app, inv); });
  }
  // Parsing loses the key order, because nlohmann::json sorts object keys; a check of the order
  // has to compare the raw text from invoke_and_wait.
  std::pair<bool, json> call(const std::string& cmd) {
    auto [ok, text] = app.invoke_and_wait(cmd, {});
    return {ok, json::parse(text)};
  }
};
}  // namespace

TEST(StatusCommands, DaemonStatusFollowsTheStartState) {
  TempHome home;
  Driven d;
  EXPECT_EQ(d.call("get_daemon_status").second, (json{{"status", "starting"}, {"reason", nullptr}}));
  d.state().backend_status.set(shell::ServiceStatus::running());
  EXPECT_EQ(d.call("get_daemon_status").second, (json{{"status", "running"}, {"reason", nullptr}}));
  d.state().backend_status.set(shell::ServiceStatus::failed("启动 velmora_server 失败: x"));
  auto [ok, v] = d.call("get_daemon_status");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, (json{{"status", "failed"}, {"reason", "启动 velmora_server 失败: x"}}));
}

TEST(StatusCommands, ServerStatusCopiesTheReportedFields) {
  TempHome home;
  Driven d;
  auto [ok, text] = d.app.invoke_and_wait("get_server_status", {});
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, R"({"logged_in":false,"port":null,"chrome":null,"edge":null})") << "key order kept";
  d.state().backend.with([](shell::BackendInfo& b) {
    b.login = true;
    b.port = 18000;
    b.edge = "/e";
  });
  EXPECT_EQ(d.app.invoke_and_wait("get_server_status", {}).second,
            R"({"logged_in":true,"port":18000,"chrome":null,"edge":"/e"})");
}

TEST(StatusCommands, ShowMainWindowKeepsItHiddenAfterAMissingProgram) {
  TempHome home;
  Driven d;
  ASSERT_TRUE(d.app.hide_window("main"));
  // The command still succeeds with null in this state, so only the window's own flags show that
  // it was held back.
  d.state().startup_failed = true;
  auto [ok, v] = d.call("show_main_window");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v.is_null());
  EXPECT_FALSE(d.app.windows()["main"].visible);

  d.state().startup_failed = false;
  EXPECT_TRUE(d.call("show_main_window").second.is_null());
  auto w = d.app.windows()["main"];
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
}
