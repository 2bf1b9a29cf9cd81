// Service updates end to end: services started by the supervision under a
// temporary HOME, new builds served by the release stand-in.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "shell/server/sidecar_update/install.hpp"
#include "shell/server/sidecar_update/manifest.hpp"
#include "shell/server/sidecar_update/run.hpp"
#include "support/silent_listener.hpp"
#include "update_fixture.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns -1 when the slot is empty, which never equals the pid of a service that was running.
pid_t backend_pid(shell::AppState& st) {
  return st.backend_process.with([](auto& p) { return p ? p->process.pid() : -1; });
}
pid_t kb_pid(shell::AppState& st) {
  return st.kb_process.with([](auto& p) { return p ? p->process.pid() : -1; });
}

// A build of the backend: a script that runs the stand-in announcing `version`,
// or one that exits at once.
std::string backend_build(const std::string& version) {
  json script = {{"steps",
                  {{{"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}, {"version", version}}}}}}};
  return "#!/bin/sh\nexport FAKE_BACKEND_SCRIPT='" + script.dump() + "'\nexec '" + bin_path("fake_backend") + "'\n";
}
// A call to the running velmora_kb's API with its token; the envelope it answers.
json kb_api(shell::AppState& st, const std::string& path, const json& body) {
  // Address and token are known once the service has announced itself. Before that, or when the
  // request fails, the answer is an object without a code, so the caller's comparison with 200
  // fails and the error text can be printed.
  auto kb = st.kb.get();
  if (!kb.port || !kb.auth) return json{{"error", "velmora_kb not announced"}};
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(*kb.port) + path;
  req.body = body.dump();
  req.timeout = std::chrono::seconds(30);
  req.headers = {{"Authorization", *kb.auth}, {"Content-Type", "application/json"}};
  auto res = http_request(req);
  if (!res) return json{{"error", res.error().message}};
  // With exceptions turned off, a body that is not JSON yields a discarded value instead of
  // throwing here.
  return json::parse(res->body, nullptr, false);
}

// Exits before announcing anything, so an install that waits for the new service to become ready
// runs out of attempts.
const std::string kBrokenBuild = "#!/bin/sh\nexit 3\n";

shell::SidecarInstallTuning quick() {
  shell::SidecarInstallTuning t;
  // 50 attempts at intervals of 100 ms give a new service about 5 seconds to become ready, which
  // also bounds the test of the broken build.
  t.ready_attempts = 50;
  t.ready_interval = std::chrono::milliseconds(100);
  t.download.read_limit = std::chrono::seconds(5);
  return t;
}

// Both services are up and announced when the constructor returns, so the tests can take pids and
// versions as their starting point.
struct Running : UpdateRig {
  std::string program;
  Running() {
    pin_kb_port(home);
    program = install_fake_backend();
    shell::start_backend(sh.app, program);
    shell::start_kb(sh.app);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. A service that does not start is recorded as a failure, and the test body still
    // runs.
    EXPECT_TRUE(Shell::eventually([&] { return announced(shell::kBackend) && announced(shell::kKnowledgeBase); }));
  }
  bool announced(int c) { return shell::running_sidecar_version(sh.state(), c).has_value(); }
  std::string versions() { return read_text(home.data_dir() + "/bin/versions.json"); }
};

}  // namespace

TEST(SidecarInstall, BackendUpdatedThroughTheCommandKbReinstalled) {
  Running r;
  std::string build = r.publish("velmora_server", "2.4.0", backend_build("v2.4.0"));
  // Taken before the install, because afterwards the slot holds the new process.
  pid_t old_pid = backend_pid(r.sh.state());

  auto report = shell::install_sidecar_updates(r.sh.app, r.sh.state(), quick());
  ASSERT_TRUE(report);
  // The message looks at failed[0] only when the list has an entry, so an empty report can be
  // printed too.
  ASSERT_EQ(report->installed.size(), 1u) << (report->failed.empty() ? "" : report->failed[0].error);
  EXPECT_EQ(report->installed[0].name, "velmora_server");
  // The old version is reported as the service announced it, with its v. The new one is written as
  // in the manifest, without the v that the build itself announces.
  EXPECT_EQ(report->installed[0].from, "v2.3.11");
  EXPECT_EQ(report->installed[0].to, "2.4.0");
  EXPECT_TRUE(report->failed.empty()) << "kb: no manifest, skipped";
  auto ev = r.sh.wait_event("sidecar-update-installed");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["installed"][0]["to"], "2.4.0");
  bool full = false;
  for (auto& [name, p] : r.sh.events())
    if (name == "sidecar-update-progress" && p["percent"] == 100 && p["name"] == "velmora_server") full = true;
  EXPECT_TRUE(full) << "progress up to 100 under the component's name";

  EXPECT_EQ(shell::running_sidecar_version(r.sh.state(), shell::kBackend), "v2.4.0");
  EXPECT_NE(backend_pid(r.sh.state()), old_pid);
  // A new pid in the slot would not prove that the old service ended, so the old pid is checked by
  // itself.
  EXPECT_TRUE(process_gone(old_pid));
  EXPECT_EQ(read_text(r.program), build);
  EXPECT_EQ(fs::status(r.program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(json::parse(r.versions())["velmora_server"], "2.4.0");
  // Both working files must be gone after a success: the backup of the old build and the staged
  // download.
  EXPECT_FALSE(fs::exists(r.program + ".bak"));
  EXPECT_FALSE(fs::exists(staged_path("velmora_server")));
  // The slot for the cancel token is emptied at the end, so a later cancel cannot reach an install
  // that is already over.
  EXPECT_FALSE(r.sh.state().sidecar_update_cancel.get());

  // Vectors stored by the shipped service...
  auto& st = r.sh.state();
  // The key, the model settings and the article go in while the first knowledge base process is
  // still running. The reinstall below then replaces that process and has to leave the stored data
  // alone.
  ASSERT_EQ(kb_api(st, "/api/v1/config/master-key", {{"key", "update-master-key"}})["code"], 200);
  ASSERT_EQ(kb_api(st, "/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}})["code"], 200);
  std::string kb_id = kb_api(st, "/api/v1/knowledge-bases", {{"name", "before"}})["data"]["id"];
  json article = kb_api(st, "/api/v1/knowledge-bases/" + kb_id + "/articles", {{"content", "stored before the update"}});
  ASSERT_EQ(article["code"], 200) << article.dump();

  // ...and the real velmora_kb installed again as v2.3.2: its program file alone.
  std::string kb_bytes = read_text(bin_path("velmora_kb"));
  // The same bytes under a new version. What is tested is the replacement and the restart, not a
  // difference between two programs.
  r.publish("velmora_kb", "v2.3.2", kb_bytes);
  pid_t old_kb = kb_pid(r.sh.state());
  // Installs one component directly, with a token that nobody cancels. The command used above goes
  // through the services itself and creates its own token.
  auto up = shell::install_sidecar_component(r.sh.app, r.sh.state(), CancellationToken(), shell::kKnowledgeBase,
                                             quick());
  ASSERT_TRUE(up) << up.error().message_text();
  EXPECT_EQ(up->to, "v2.3.2");
  EXPECT_FALSE(up->from) << "no entry before";
  EXPECT_NE(kb_pid(r.sh.state()), old_kb);
  EXPECT_TRUE(shell::version_cmp(*shell::running_sidecar_version(r.sh.state(), shell::kKnowledgeBase), "2.3.2"));
  EXPECT_EQ(read_text(*shell::sidecar_file_name(shell::kKnowledgeBase)), kb_bytes);
  // Looks at the directory the program runs from: the install must not have put a separate vec0.so
  // beside it.
  for (const auto& e : fs::directory_iterator(fs::path(*shell::sidecar_file_name(shell::kKnowledgeBase)).parent_path()))
    EXPECT_NE(e.path().filename(), "vec0.so");
  // The updated service searches the vectors stored before.
  ASSERT_EQ(kb_api(st, "/api/v1/config/master-key", {{"key", "update-master-key"}})["code"], 200);
  // The query repeats the stored text, so the article should be the first hit. Finding it shows
  // that the new process can read vectors written by the old one.
  json hits = kb_api(st, "/api/v1/knowledge-bases/" + kb_id + "/search", {{"query", "stored before the update"}});
  ASSERT_EQ(hits["code"], 200) << hits.dump();
  ASSERT_FALSE(hits["data"].empty());
  EXPECT_EQ(hits["data"][0]["article_id"], article["data"]["id"]);
}

TEST(SidecarInstall, ABuildThatExitsAtOnceIsRolledBack) {
  Running r;
  // The file and the version record are read before the install, because the rollback has to
  // restore both.
  std::string old_bytes = read_text(r.program);
  std::string old_versions = r.versions();
  r.publish("velmora_server", "2.4.0", kBrokenBuild);
  // The broken build passes the signature and digest checks, so the install gets as far as
  // replacing the program and waiting for it. The failure therefore comes after the swap, unlike
  // the bad builds in the next test.
  auto up = shell::install_sidecar_component(r.sh.app, r.sh.state(), CancellationToken(), shell::kBackend, quick());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message_text(), "新组件启动后未在预期时间内就绪，已回滚到旧版本");
  EXPECT_EQ(read_text(r.program), old_bytes);
  // Compared as parsed JSON, so a record written anew with other spacing or key order still counts
  // as restored.
  EXPECT_EQ(json::parse(r.versions()), json::parse(old_versions));
  EXPECT_FALSE(fs::exists(r.program + ".bak"));
  // The old service has to be started again after the rollback, and may still be coming up when
  // the install returns.
  ASSERT_TRUE(Shell::eventually([&] { return r.announced(shell::kBackend); }));
  EXPECT_EQ(shell::running_sidecar_version(r.sh.state(), shell::kBackend), "v2.3.11");
}

TEST(SidecarInstall, BadBuildsLeaveTheRunningServiceUntouched) {
  Running r;
  Signer other(r.home.path() + "/other-key");
  std::string good = backend_build("v2.4.0");
  std::string flipped = good;
  // Changes the lowest bit of one byte, here the e of export into a d. The length stays the same,
  // so the size check passes and the digest or the signature has to notice.
  flipped[10] ^= 1;
  const std::string url = r.release.url("/files/velmora_server");
  struct Case {
    const char* why;
    ReleaseFile file;
    json manifest;
    std::string text;  // whole message, or a prefix ending in ": "
  };
  ReleaseFile cut{good, 200, true, 16};
  cut.cut_at = 40;
  // Without an announced length there is no total to compare with, so the cut must be recognised
  // from the transfer ending improperly.
  ReleaseFile cut_chunked = cut;
  cut_chunked.with_length = false;
  // The two flipped cases show the order of the checks. With the digest of the good build, the
  // sha256 comparison fails first. With the digest of the flipped bytes that comparison passes,
  // and the signature, still made for the good build, rejects the file.
  std::vector<Case> cases = {
      {"another key", ReleaseFile{good}, manifest_json("velmora_server", "2.4.0", url, good, other.sign(good)),
       "签名校验失败：更新包可能已被篡改"},
      {"a flipped byte", ReleaseFile{flipped}, manifest_json("velmora_server", "2.4.0", url, good, r.signer.sign(good)),
       "文件校验失败：sha256 不匹配，下载可能已损坏"},
      {"a flipped byte, digest of it", ReleaseFile{flipped},
       manifest_json("velmora_server", "2.4.0", url, flipped, r.signer.sign(good, true)),
       "签名校验失败：更新包可能已被篡改"},
      {"a wrong size", ReleaseFile{good},
       manifest_json("velmora_server", "2.4.0", url, good, r.signer.sign(good), good.size() + 1),
       std::string(shell::kSizeMismatchText)},
      {"cut with a length", cut, manifest_json("velmora_server", "2.4.0", url, good, r.signer.sign(good)),
       "下载中断: "},
      {"cut without a length", cut_chunked, manifest_json("velmora_server", "2.4.0", url, good, r.signer.sign(good)),
       "下载中断: "},
      {"the shell too old", ReleaseFile{good},
       [&] {
         // The build, its digest and its signature are valid. The refusal comes solely from the
         // required version 3.0.0 being above the shell's own.
         auto m = manifest_json("velmora_server", "2.4.0", url, good, r.signer.sign(good));
         m["min_app_version"] = "3.0.0";
         return m;
       }(),
       "该后端更新要求更高版本的应用（最低 3.0.0），请改用整包升级"},
  };
  // Taken once before the loop, so a restart or a changed record in one case would also show in
  // the cases after it.
  pid_t pid = backend_pid(r.sh.state());
  std::string versions = r.versions();
  for (auto& c : cases) {
    r.release.put("/files/velmora_server", c.file);
    // The manifest is put in place directly and not through publish, because it deliberately
    // disagrees with the file being served.
    r.release.put("/backend/latest/velmora_server.manifest.json", c.manifest.dump());
    auto up = shell::install_sidecar_component(r.sh.app, r.sh.state(), CancellationToken(), shell::kBackend, quick());
    ASSERT_FALSE(up) << c.why;
    std::string got = up.error().message_text();
    // Interrupted downloads carry further details after the prefix, so those texts are compared at
    // their start.
    if (c.text.ends_with(": ")) EXPECT_EQ(got.rfind(c.text, 0), 0u) << c.why << ": " << got;
    else EXPECT_EQ(got, c.text) << c.why;
    EXPECT_EQ(backend_pid(r.sh.state()), pid) << c.why;
    EXPECT_EQ(r.versions(), versions) << c.why;
    // A rejected download must not stay in staging, where a later install could come across it.
    EXPECT_FALSE(fs::exists(staged_path("velmora_server"))) << c.why;
  }
  EXPECT_EQ(shell::running_sidecar_version(r.sh.state(), shell::kBackend), "v2.3.11");
}

TEST(SidecarInstall, CancelDuringAStallSkipsTheNextService) {
  Running r;
  std::string good = backend_build("v2.4.0");
  r.publish("velmora_server", "2.4.0", good);
  ReleaseFile stall{good, 200, true, 16};
  stall.stall_at = 32;
  r.release.put("/files/velmora_server", stall);
  // There has to be a newer build on offer here. Otherwise the missing requests below would not
  // show that the cancel made the install skip this service.
  r.publish("velmora_kb", "v9.0.0", "a newer kb that is never fetched");
  pid_t pid = backend_pid(r.sh.state());
  auto tuning = quick();
  // Well above the time the test needs, so the stalled read is ended by the cancel and not by the
  // read limit, which would give another error text.
  tuning.download.read_limit = std::chrono::seconds(60);
  std::thread canceller([&] {
    // The result is ignored on purpose: if the stall is not seen within 30 seconds the cancel is
    // sent anyway, so the install on the main thread does not wait for longer than necessary.
    Shell::eventually([&] { return r.release.stalled(); }, std::chrono::seconds(30));
    shell::cancel_sidecar_update(r.sh.state());
  });
  auto report = shell::install_sidecar_updates(r.sh.app, r.sh.state(), tuning);
  canceller.join();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->installed.empty());
  // The interrupted service is listed as failed. The skipped one appears in neither list.
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].name, "velmora_server");
  EXPECT_EQ(report->failed[0].error, "已取消更新");
  EXPECT_EQ(r.release.hits("/files/velmora_kb"), 0);
  EXPECT_EQ(r.release.hits("/backend/latest/velmora_kb.manifest.json"), 0);
  EXPECT_EQ(backend_pid(r.sh.state()), pid);
  EXPECT_FALSE(r.sh.state().sidecar_update_cancel.get());
  // The closing event is sent even though nothing was installed, so the page learns that the run
  // has ended.
  EXPECT_TRUE(r.sh.wait_event("sidecar-update-installed"));
}

// The cancel ends the waits before the download's body too: the manifest's
// fetch (its head, and its connect through a proxy that never answers) and
// the download's head.
TEST(SidecarInstall, ACancelEndsTheWaitsBeforeTheBody) {
  struct Case {
    const char* why;
    // Arranges for the install to hang at one particular wait. The string is the address of a
    // listener that accepts connections and does not answer.
    std::function<void(UpdateRig&, const std::string& silent, ScopedEnv&)> stall;
  };
  Case cases[] = {
      {"manifest head", [](UpdateRig& r, const std::string& silent, ScopedEnv&) { r.set_release_origin(silent); }},
      {"manifest connect through the proxy", [](UpdateRig& r, const std::string& silent, ScopedEnv& env) {
         // Names under .invalid never resolve, so a connection can come about only through the
         // proxy. The listener takes the proxy's place, and the client waits for an answer to its
         // CONNECT.
         r.set_release_origin("https://releases.invalid");
         env.set("https_proxy", silent);
         // Both spellings are cleared, because an exemption list in the caller's environment could
         // otherwise make the client go around the proxy.
         env.set("no_proxy", std::nullopt);
         env.set("NO_PROXY", std::nullopt);
       }},
      {"download head", [](UpdateRig& r, const std::string& silent, ScopedEnv&) {
         std::string build = backend_build("v2.4.0");
         r.publish("velmora_server", "2.4.0", build);
         // Replaces the manifest that publish made. It is valid and served normally, but the file
         // address points at the silent listener, so the install gets past the manifest and then
         // waits for the download's response.
         auto m =
             manifest_json("velmora_server", "2.4.0", silent + "/files/velmora_server", build, r.signer.sign(build));
         r.release.put("/backend/latest/velmora_server.manifest.json", m.dump());
       }},
  };
  for (auto& c : cases) {
    // New objects for each case: the listener's connection count starts at zero, and the proxy
    // variables set in one case do not reach the next.
    ScopedEnv env;
    UpdateRig r;
    SilentListener silent;
    ASSERT_TRUE(silent.ready());
    c.stall(r, "http://127.0.0.1:" + std::to_string(silent.port()), env);
    r.publish("velmora_kb", "v9.0.0", "a newer kb that is never fetched");
    auto tuning = quick();
    tuning.download.read_limit = std::chrono::seconds(60);
    std::thread canceller([&] {
      // A non-fatal check, so the cancel below is sent even if the connection was not seen and the
      // install on the main thread can still end.
      EXPECT_TRUE(Shell::eventually([&] { return silent.connections() > 0; })) << c.why;
      shell::cancel_sidecar_update(r.sh.state());
    });
    auto report = shell::install_sidecar_updates(r.sh.app, r.sh.state(), tuning);
    canceller.join();
    ASSERT_TRUE(report) << c.why;
    EXPECT_TRUE(report->installed.empty()) << c.why;
    ASSERT_EQ(report->failed.size(), 1u) << c.why;
    EXPECT_EQ(report->failed[0].name, "velmora_server") << c.why;
    EXPECT_EQ(report->failed[0].error, "已取消更新") << c.why;
    // The service after the cancelled one is not even asked for its manifest, whichever wait the
    // cancel interrupted.
    EXPECT_EQ(r.release.hits("/backend/latest/velmora_kb.manifest.json"), 0) << c.why;
    EXPECT_FALSE(r.sh.state().sidecar_update_cancel.get()) << c.why;
  }
}

TEST(SidecarInstall, ABackupWithoutItsProgramIsPutBack) {
  TempHome home;
  // The path follows from HOME, so the temporary home has to exist before it is asked for.
  std::string program = *shell::sidecar_file_name(shell::kKnowledgeBase);
  // The state after a swap that stopped half-way: the old build has been moved aside and nothing
  // has taken its place.
  write_text(program + ".bak", "old build");
  std::string backend = *shell::sidecar_file_name(shell::kBackend);
  // Here both files exist. Putting this backup back would replace a present program with an older
  // one.
  write_text(backend, "current");
  write_text(backend + ".bak", "older");
  shell::recover_interrupted_sidecar_installs();
  EXPECT_EQ(read_text(program), "old build");
  EXPECT_FALSE(fs::exists(program + ".bak"));
  EXPECT_EQ(read_text(backend), "current") << "a program that exists is kept";
}
