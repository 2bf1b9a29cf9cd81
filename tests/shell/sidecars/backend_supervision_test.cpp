// The backend stand-in installed under the temporary ~/.Velmora/bin and run
// through the shell's supervision.
#include <fstream>

#include "harness.hpp"
#include "shell/sidecars/update/install.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// An empty slot gives -1. The check and the read of the pid happen in one callback, so both see
// the same process.
pid_t backend_pid(shell::AppState& st) {
  return st.backend_process.with([](auto& p) { return p ? p->process.pid() : -1; });
}

// The key itself has to be there, if only as null: operator[] on a const json does not add a
// missing one.
bool has_port(const json& j) { return j["port"].is_number(); }

// Reads one JSON document per line. A file that cannot be opened gives an empty list, because the
// first getline fails; a line that is not JSON throws out of the test.
std::vector<json> recorded(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

}  // namespace

TEST(BackendSupervision, StartsReportsAndStopsTheInstalledStandIn) {
  // Made before the script and the installation, so that both work under the temporary home.
  TempHome home;
  std::string record = home.path() + "/requests.jsonl";
  FakeScript script(
      json{{"token", "tok-1"},
           {"record", record},
           {"steps",
            {{{"stderr", "warming"}},
             {{"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}, {"version", "v2.3.11"}}}},
             {{"report", {{"chrome", "/usr/bin/chromium"}}}}}}});
  std::string installed = install_fake_backend();
  Shell sh;
  auto path = shell::ensure_sidecars(sh.app, shell::kBackend);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, installed);
  // The capture spans the start and the stop, so one log holds both the forwarded "warming" line
  // and the line about the exit.
  testing::internal::CaptureStderr();
  shell::start_backend(sh.app, *path);
  EXPECT_EQ(sh.state().backend_status.get().kind, shell::ServiceStatus::Kind::Running);
  auto first = sh.wait_event("daemon:state-changed", has_port);
  ASSERT_TRUE(first);
  // The port and the browser path come in two separate reports, so the state is read only after
  // the second has arrived.
  ASSERT_TRUE(sh.wait_event("daemon:state-changed", [](const json& j) { return j["chrome"].is_string(); }));
  auto b = sh.state().backend.get();
  // The second report carries chrome alone, so the token and version also show that a report
  // leaves the fields it lacks as they were.
  EXPECT_EQ(b.auth, "tok-1");
  EXPECT_EQ(b.version, "v2.3.11");
  EXPECT_EQ(b.chrome, "/usr/bin/chromium");

  // The port it reported answers with the token, and the stand-in records the call.
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(*b.port) + "/user/info";
  req.headers = {{"Authorization", *b.auth}};
  auto res = http_request(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["data"]["open_id"], "fake-open-id-0001");
  auto seen = recorded(record);
  // Exactly one entry: the shell made no call of its own before this one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/user/info");
  EXPECT_EQ(seen[0]["authorization"], "tok-1");
  // It was given the environment addition.
  pid_t pid = backend_pid(sh.state());
  // The entries of environ are separated by NUL bytes, not newlines, so the whole text is
  // searched. It has to be read before the stop, while the process still has its /proc entry.
  std::string environ_text = read_text("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(environ_text.find("VELMORA_PANDOC_DIR=" + *shell::bin_dir()), std::string::npos);

  shell::stop_backend_process(sh.state());
  std::string log = testing::internal::GetCapturedStderr();
  // Checked once, without polling: the process has to be gone by the time stop_backend_process
  // returns.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(sh.state().backend_process.get());
  EXPECT_NE(log.find("velmora_server stderr: warming"), std::string::npos) << log;
  // This script does not ignore SIGTERM, so the first signal is enough and the exit shows 15, not
  // 9.
  EXPECT_NE(log.find("velmora_server 以非零状态退出: signal: 15 (SIGTERM)"), std::string::npos) << log;
  ASSERT_TRUE(sh.wait_event("daemon:state-changed", [](const json& j) { return !j["logged_in"].get<bool>(); }));
}

TEST(BackendSupervision, AStandInThatIgnoresTermIsKilledAfterThreeSeconds) {
  TempHome home;
  FakeScript script(json{{"ignore_sigterm", true}});
  install_fake_backend();
  Shell sh;
  shell::start_backend(sh.app, *shell::ensure_sidecars(sh.app, shell::kBackend));
  ASSERT_TRUE(sh.wait_event("daemon:state-changed", has_port));
  pid_t pid = backend_pid(sh.state());
  // Capturing starts only here, so the log holds what the stop writes and not the start's output.
  testing::internal::CaptureStderr();
  shell::stop_backend_process(sh.state());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("velmora_server 未在 3 秒内退出，强制终止"), std::string::npos) << log;
  EXPECT_TRUE(process_gone(pid));
}

TEST(BackendSupervision, ACrashEndsTheReaderAndClearsLogin) {
  TempHome home;
  // Logs in, stays up for 100 ms and then crashes, which leaves a logged-in state for the shell to
  // clear.
  FakeScript script(json{{"steps",
                          {{{"report", {{"login", true}, {"auth", "$auth"}, {"port", "$port"}}}},
                           {{"sleep_ms", 100}},
                           {{"crash", true}}}}});
  install_fake_backend();
  Shell sh;
  shell::start_backend(sh.app, *shell::ensure_sidecars(sh.app, shell::kBackend));
  ASSERT_TRUE(sh.wait_event("daemon:state-changed", [](const json& j) { return j["logged_in"] == true; }));
  // The script never reports a false login and no stop has been asked for, so this event comes
  // from the shell noticing the end of the process.
  ASSERT_TRUE(sh.wait_event("daemon:state-changed", [](const json& j) { return j["logged_in"] == false; }));
  testing::internal::CaptureStderr();
  shell::stop_backend_process(sh.state());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("signal: 9 (SIGKILL)"), std::string::npos) << log;
}

TEST(BackendSupervision, MissingProgramIsReportedAndStatusStaysStarting) {
  TempHome home;
  Shell sh;
  std::string reported;
  shell::backend_hooks().report_missing_server = [&](shell::platform::App&, const std::string& t) { reported = t; };
  shell::start_backend(sh.app, home.path() + "/nope");
  // The hook holds a reference to the local string, so it is cleared before the test returns and
  // cannot reach later tests.
  shell::backend_hooks().report_missing_server = nullptr;
  EXPECT_EQ(reported, "velmora_server 文件不存在或不可访问: " + home.path() + "/nope");
  EXPECT_EQ(sh.state().backend_status.get().kind, shell::ServiceStatus::Kind::Starting);
  // A start that finds no program sends the pages nothing; the hook's text is the one sign of it.
  EXPECT_TRUE(sh.events().empty());
}

TEST(BackendSupervision, AFileThatCannotBeExecutedFailsWithTheStartText) {
  TempHome home;
  Shell sh;
  std::string bad = home.path() + "/not_a_program";
  // The file exists and gets execute permission, so it passes the check the previous test fails
  // on, and the failure comes from the exec.
  write_text(bad, "#!/nonexistent/interpreter\n");
  ::chmod(bad.c_str(), 0755);
  std::string reported;
  shell::backend_hooks().report_missing_server = [&](shell::platform::App&, const std::string& t) { reported = t; };
  testing::internal::CaptureStderr();
  shell::start_backend(sh.app, bad);
  testing::internal::GetCapturedStderr();
  shell::backend_hooks().report_missing_server = nullptr;
  // ENOENT from the missing interpreter counts as a missing program.
  EXPECT_EQ(reported.rfind("启动 velmora_server 失败: ", 0), 0u) << reported;
}

TEST(BackendSupervision, RestartFindsTheProgramItselfAndReportsOnlyToTheCaller) {
  TempHome home;
  Shell sh;
  testing::internal::CaptureStderr();
  auto r = shell::restart_sidecars(sh.app, shell::kBackend);
  testing::internal::GetCapturedStderr();
  // With nothing installed, the failure is the return value and the status stays as it was before
  // the call.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "外部服务组件缺失，请重新安装应用");
  EXPECT_EQ(sh.state().backend_status.get().kind, shell::ServiceStatus::Kind::Starting);

  // The same shell goes on to a successful restart, so the failed one must not leave it unable to
  // launch.
  install_fake_backend();
  ASSERT_TRUE(shell::restart_sidecars(sh.app, shell::kBackend));
  EXPECT_EQ(sh.state().backend_status.get().kind, shell::ServiceStatus::Kind::Running);
  EXPECT_TRUE(sh.wait_event("daemon:state-changed", has_port));
}

TEST(BackendSupervision, StaleCopyFromAnEarlierRunIsKilledBeforeTheStart) {
  TempHome home;
  std::string installed = install_fake_backend();
  // A copy left over, not held by this shell.
  SpawnOptions o;
  o.program = installed;
  o.pipe_stderr = false;
  auto stale = Process::spawn(o);
  ASSERT_TRUE(stale);
  // A copy from an earlier run is long past its exec: wait until the new
  // program's environment can be read (the exec report comes before it).
  const std::string environ_path = "/proc/" + std::to_string(stale->pid()) + "/environ";
  ASSERT_TRUE(Shell::eventually([&] {
    std::ifstream in(environ_path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("HOME=") != std::string::npos;
  }));
  Shell sh;
  shell::start_backend(sh.app, installed);
  // Two layers are checked before the signal is read: that the wait itself worked, and that it
  // yielded an exit within five seconds.
  auto st = stale->wait_for(std::chrono::seconds(5));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGKILL);
  // The slot holds a new process, so the old copy was replaced and not adopted.
  EXPECT_NE(backend_pid(sh.state()), stale->pid());
  EXPECT_TRUE(sh.wait_event("daemon:state-changed", has_port));
}

// What the backend starts of its own ends with its stop.
TEST(BackendSupervision, TheServicesOwnChildrenEndWithItsStop) {
  TempHome home;
  FakeScript script(json{{"steps", {{{"spawn_child", true}}, {{"report", {{"auth", "$auth"}, {"port", "$port"}}}}}}});
  install_fake_backend();
  Shell sh;
  testing::internal::CaptureStderr();
  shell::start_backend(sh.app, *shell::ensure_sidecars(sh.app, shell::kBackend));
  ASSERT_TRUE(sh.wait_event("daemon:state-changed", has_port));
  shell::stop_backend_process(sh.state());
  std::string log = testing::internal::GetCapturedStderr();
  auto at = log.find("velmora_server stderr: child ");
  ASSERT_NE(at, std::string::npos) << log;
  pid_t child = std::stoi(log.substr(at + std::string("velmora_server stderr: child ").size()));
  // Polled, unlike the service itself in the first test, since the child may disappear a moment
  // after the stop returns.
  EXPECT_TRUE(Shell::eventually([&] { return process_gone(child); })) << "left running: " << child;
}

// A line longer than the limit is dropped, with a log line, and the next
// line is read as usual.
TEST(BackendSupervision, AnOverlongReportLineIsDroppedAndReadingGoesOn) {
  TempHome home;
  // 3 << 20 is 3145728, so with 17 more the long line has 3145745 bytes, just over three times the
  // 1048576 named in the log.
  FakeScript script(json{
      {"steps",
       {{{"print_bytes", (3u << 20) + 17}}, {{"print", ""}}, {{"report", {{"auth", "$auth"}, {"port", "$port"}}}}}}});
  install_fake_backend();
  Shell sh;
  testing::internal::CaptureStderr();
  shell::start_backend(sh.app, *shell::ensure_sidecars(sh.app, shell::kBackend));
  // Kept in a variable instead of asserted here, so that a failure still stops the service and
  // ends the capture.
  bool up = sh.wait_event("daemon:state-changed", has_port).has_value();
  shell::stop_backend_process(sh.state());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(up) << "the line after the long one was not read";
  EXPECT_NE(log.find("velmora_server stdout: 丢弃超过 1048576 字节的一行"), std::string::npos) << log.substr(0, 2000);
}

// Once the exit has begun nothing is launched; the refusal is no failure to
// report.
TEST(BackendSupervision, NoLaunchOnceTheExitHasBegun) {
  TempHome home;
  std::string installed = install_fake_backend();
  Shell sh;
  // Both slots are closed before anything was launched, and the program is installed, so what
  // follows is a refusal and not a missing file.
  shell::close_service_slot(sh.state().backend_process);
  shell::close_service_slot(sh.state().kb_process);
  shell::start_backend(sh.app, installed);
  shell::start_kb(sh.app);
  EXPECT_FALSE(sh.state().backend_process.get());
  EXPECT_FALSE(sh.state().kb_process.get());
  EXPECT_EQ(sh.state().backend_status.get().kind, shell::ServiceStatus::Kind::Starting);
  EXPECT_TRUE(sh.events().empty());
  // start_backend gives no sign of a refusal, so the launch is called directly to see its kind.
  auto launched = shell::launch_backend(sh.app, installed);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, shell::BackendStartError::Kind::Refused);
}
