// Manifest fetch and the update check against the release stand-in.
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "shell/sidecars/update/manifest.hpp"
#include "shell/sidecars/update/run.hpp"
#include "support/child.hpp"
#include "update_fixture.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// The path fetch_sidecar_manifest asks for when given kKnowledgeBase. Another put on it replaces
// the earlier answer.
const std::string kPath = "/backend/latest/velmora_kb.manifest.json";

json kb_manifest(const std::string& version) {
  return manifest_json("velmora_kb", version, "https://r/kb", "bytes", "sig");
}

}  // namespace

TEST(Manifest, FetchFailuresAndSuccess) {
  UpdateRig rig;
  struct Case {
    ReleaseFile file;
    std::string text;  // expected message; empty: success; ending in ": ": a prefix
  };
  // The parse cases require the whole body to be one JSON document: an empty body fails, and so
  // does a valid manifest followed by a second object. The last case shows that names are compared
  // with their case.
  std::vector<Case> cases = {
      {ReleaseFile{kb_manifest("v2.3.3").dump()}, ""},
      {ReleaseFile{"gone", 404}, "拉取后端清单失败: HTTP 404 Not Found"},
      {ReleaseFile{"x", 500}, "拉取后端清单失败: HTTP 500 Internal Server Error"},
      {ReleaseFile{""}, "解析后端清单失败: "},
      {ReleaseFile{kb_manifest("1").dump() + " {}"}, "解析后端清单失败: "},
      {ReleaseFile{manifest_json("Velmora_kb", "1", "u", "c", "s").dump()},
       "后端清单名称不匹配：期望 velmora_kb，实际 Velmora_kb"},
  };
  for (auto& c : cases) {
    rig.release.put(kPath, c.file);
    auto m = shell::fetch_sidecar_manifest(rig.sh.app, shell::kKnowledgeBase);
    if (c.text.empty()) {
      ASSERT_TRUE(m) << m.error().message_text();
      EXPECT_EQ(m->version, "v2.3.3");
      continue;
    }
    ASSERT_FALSE(m) << c.text;
    std::string got = m.error().message_text();
    // rfind from position 0 can only match at the start, so this is a prefix test. What follows
    // the prefix is detail that the test leaves open.
    if (c.text.ends_with(": ")) EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
    else EXPECT_EQ(got, c.text);
  }
  // Redirects are followed.
  rig.release.put("/elsewhere.json", kb_manifest("v9.9.9").dump());
  // The target holds v9.9.9, a version no earlier case used, so finding it proves that the
  // redirect was followed and not an old answer reused.
  rig.release.put(kPath, ReleaseFile::redirect("/elsewhere.json"));
  auto m = shell::fetch_sidecar_manifest(rig.sh.app, shell::kKnowledgeBase);
  ASSERT_TRUE(m) << m.error().message_text();
  EXPECT_EQ(m->version, "v9.9.9");

  // A manifest with no targets still fetches and parses. Only the later lookup of this platform's
  // build fails, which lets a caller know the version even when it cannot install it.
  json empty = kb_manifest("1");
  empty["targets"] = json::object();
  rig.release.put(kPath, empty.dump());
  m = shell::fetch_sidecar_manifest(rig.sh.app, shell::kKnowledgeBase);
  ASSERT_TRUE(m);
  EXPECT_EQ(shell::manifest_target_for_platform(*m).error().message_text(),
            "后端清单缺少当前平台（x86_64-unknown-linux-gnu）的构建");
}

TEST(Manifest, UnreachableServer) {
  TempHome home;
  Shell sh;
  // The port was just found free and nothing is started on it, so both fetches fail to connect.
  // The failure is stored in each service's record, and the check as a whole still returns both.
  sh.app.manage(std::make_shared<shell::OutsideAddresses>(
      shell::OutsideAddresses{"http://127.0.0.1:" + std::to_string(free_loopback_port()), "", "", ""}));
  auto checks = shell::check_sidecar_updates(sh.app, sh.state());
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "velmora_server");
  EXPECT_EQ(checks[1].name, "velmora_kb");
  for (const auto& c : checks) {
    ASSERT_TRUE(c.error);
    EXPECT_EQ(c.error->rfind("拉取后端清单失败: ", 0), 0u) << *c.error;
    // Nothing that would come from a manifest may be filled in. The minimum-version flag stays
    // true, so a failed fetch is not mistaken for an app that is too old.
    EXPECT_FALSE(c.latest_version || c.notes || c.update_available);
    EXPECT_TRUE(c.min_app_satisfied);
  }
}

// The manifest fetched through Debian's tinyproxy named in http_proxy.
TEST(Manifest, ThroughTheEnvironmentsProxy) {
  UpdateRig rig;
  rig.release.put(kPath, kb_manifest("v2.3.3").dump());
  int port = free_loopback_port();
  std::string conf = rig.home.path() + "/tinyproxy.conf";
  write_text(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n" +
                       "LogLevel Connect\nLogFile \"" + rig.home.path() + "/tinyproxy.log\"\n");
  // With -d tinyproxy stays in the foreground, so the SIGTERM and wait at the end reach the proxy
  // itself and not a parent that has already exited.
  Child proxy("/usr/bin/tinyproxy", {"-d", "-c", conf});
  // The fetch below must not race the proxy's start, so the test polls until a request to its port
  // gets an answer.
  ASSERT_TRUE(Shell::eventually([&] {
    HttpRequest probe;
    probe.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    return static_cast<bool>(http_request(probe));
  }));
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("no_proxy", "", 1);
  // The variables are cleared before the result is asserted: a failing ASSERT returns at once and
  // would leave them set for later tests in this process.
  auto m = shell::fetch_sidecar_manifest(rig.sh.app, shell::kKnowledgeBase);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(m) << m.error().message_text();
  EXPECT_EQ(m->version, "v2.3.3");
  // A direct fetch would return the same version, so only the proxy's log can show which way the
  // request went.
  EXPECT_NE(read_text(rig.home.path() + "/tinyproxy.log").find(kPath), std::string::npos)
      << "the request did not pass the proxy";
  // Requests that do not ask for it ignore the variable.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // http_proxy now names a port where this test runs no proxy, so success means the request went
  // straight to the release server.
  HttpRequest direct;
  direct.url = rig.release.url(kPath);
  EXPECT_TRUE(http_request(direct));
  ::unsetenv("http_proxy");
  proxy.signal(SIGTERM);
  proxy.wait();
}

TEST(UpdateCheck, EachRecordAsItsManifestSays) {
  UpdateRig rig;
  rig.sh.state().backend.with([](shell::BackendInfo& b) { b.version = "v2.3.11"; });
  auto put = [&](const std::string& name, json m) {
    rig.release.put("/backend/latest/" + name + ".manifest.json", m.dump());
  };
  struct Case {
    json server;
    // The version the knowledge base reports as running; none stands for one that has reported
    // nothing.
    std::optional<std::string> kb_version;
    json kb;
    bool server_available, kb_available;
    std::optional<std::string> kb_error;
    bool kb_min_ok;
  };
  json newer = manifest_json("velmora_server", "2.4.0", "u", "c", "s");
  newer["notes"] = "fixes";
  json same = manifest_json("velmora_server", "2.3.11", "u", "c", "s");
  json high_min = manifest_json("velmora_kb", "9.0.0", "u", "c", "s");
  // This minimum lies above the app's own version, so 9.0.0 is newer yet must not be offered.
  high_min["min_app_version"] = "2.3.5";
  json no_build = manifest_json("velmora_kb", "9.0.0", "u", "c", "s");
  // Moves the only build under a Windows triple. The targets are then not empty, but none fits
  // this platform.
  no_build["targets"] = {{"x86_64-pc-windows-msvc", no_build["targets"][std::string(shell::kTargetTriple)]}};
  json wrong_name = manifest_json("velmora_server", "9.0.0", "u", "c", "s");
  // The server runs v2.3.11, so 2.4.0 is an update and 2.3.11 is not: a leading v does not count
  // in the comparison. The same holds for the knowledge base at v2.3.2 against 2.3.2. In the first
  // row it has no current version, and any offered one then counts as an update.
  std::vector<Case> cases = {
      {newer, std::nullopt, manifest_json("velmora_kb", "v2.3.2", "u", "c", "s"), true, true, std::nullopt, true},
      {same, "v2.3.2", manifest_json("velmora_kb", "2.3.2", "u", "c", "s"), false, false, std::nullopt, true},
      {newer, "v2.3.2", high_min, true, false, std::nullopt, false},
      {newer, "v2.3.2", no_build, true, false, "当前平台暂无可用构建", true},
      {newer, "v2.3.2", wrong_name, true, false, "后端清单名称不匹配：期望 velmora_kb，实际 velmora_server", true},
  };
  for (auto& c : cases) {
    put("velmora_server", c.server);
    put("velmora_kb", c.kb);
    rig.sh.state().kb.with([&](shell::KbInfo& k) { k.version = c.kb_version; });
    auto checks = shell::check_sidecar_updates(rig.sh.app, rig.sh.state());
    EXPECT_EQ(checks[0].update_available, c.server_available) << c.server.dump();
    EXPECT_EQ(checks[1].update_available, c.kb_available) << c.kb.dump();
    EXPECT_EQ(checks[1].error, c.kb_error) << c.kb.dump();
    EXPECT_EQ(checks[1].min_app_satisfied, c.kb_min_ok) << c.kb.dump();
    EXPECT_EQ(checks[1].current_version, c.kb_version);
    // Only the newer server manifest carries notes; a manifest without them has to give none, not
    // an empty text.
    EXPECT_EQ(checks[0].notes, c.server.contains("notes") ? std::optional<std::string>("fixes") : std::nullopt);
    // A manifest without a build for this platform was still read, so its version is reported
    // beside the error. The wrongly named one is left out of this check.
    if (!c.kb_error || c.kb_error->starts_with("当前")) {
      EXPECT_EQ(checks[1].latest_version, c.kb["version"].get<std::string>());
    }
  }
  auto v = shell::sidecar_versions(rig.sh.state());
  EXPECT_EQ(v.server, "v2.3.11");
}

TEST(UpdateCheck, CancelWithNothingRunningAndBusyRefusals) {
  UpdateRig rig;
  // Cancelling when no update runs must not leave a token behind, since a stored token makes the
  // next install refuse to start.
  shell::cancel_sidecar_update(rig.sh.state());
  EXPECT_FALSE(rig.sh.state().sidecar_update_cancel.get());

  // The three blockers are set one at a time and each is lifted before the next, so every refusal
  // can only come from the blocker it names.
  shell::QueuedPublish entry;
  entry.task_id = "t1";
  auto run = rig.sh.state().publishes.start(entry);
  ASSERT_TRUE(run.run);
  EXPECT_EQ(shell::install_sidecar_updates(rig.sh.app, rig.sh.state()).error().message_text(),
            "有发布任务进行中，请完成后再更新后端组件");
  rig.sh.state().publishes.end(run.run->serial);
  rig.sh.state().kb_rebuild_running->store(true);
  EXPECT_EQ(shell::install_sidecar_updates(rig.sh.app, rig.sh.state()).error().message_text(),
            "知识库索引重建进行中，请完成后再更新后端组件");
  rig.sh.state().kb_rebuild_running->store(false);
  CancellationToken first;
  // A stored token is what marks an update as running; no real run is needed to provoke this
  // refusal.
  rig.sh.state().sidecar_update_cancel.set(first);
  EXPECT_EQ(shell::install_sidecar_updates(rig.sh.app, rig.sh.state()).error().message_text(),
            "已有后端更新进行中，请勿重复触发");
  EXPECT_TRUE(rig.sh.state().sidecar_update_cancel.get()) << "the first run's token stays";
  rig.sh.state().sidecar_update_cancel.set(std::nullopt);
  // A refused install must stay silent. This also ensures that the event awaited below comes from
  // the run that was let through.
  for (auto& [name, payload] : rig.sh.events()) EXPECT_NE(name, "sidecar-update-installed");

  // Release server unreachable: both skipped, an empty report, the event once.
  rig.release.remove("/backend/latest/velmora_server.manifest.json");
  auto report = shell::install_sidecar_updates(rig.sh.app, rig.sh.state());
  ASSERT_TRUE(report);
  // A service whose manifest could not be fetched is skipped, not listed as failed.
  EXPECT_TRUE(report->installed.empty() && report->failed.empty());
  auto ev = rig.sh.wait_event("sidecar-update-installed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (json{{"installed", json::array()}, {"failed", json::array()}}));
  // The finished run has to take its token away, or every later install would be refused as
  // already running.
  EXPECT_FALSE(rig.sh.state().sidecar_update_cancel.get());
}
