// pandoc: location and status, the conversions' checks, and the verified
// installation from the release stand-in; end to end with Debian's pandoc
// run by the backend stand-in.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "shell/lib/dispatcher.hpp"
#include "shell/server/pandoc.hpp"
#include "support/silent_listener.hpp"
#include "update_fixture.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Worked out on each call, because the path depends on the temporary home that is in force at that
// moment.
std::string installed() { return *shell::installed_pandoc_path(); }

struct PandocRig : UpdateRig {
  PandocRig() {
    // Sends the calls through the shell's dispatcher, so the tests also cover argument names and
    // the form of the answers as the page sees them.
    sh.app.set_invoke_handler([this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(sh.app, inv); });
  }
  // The page's call: {ok, the answer as JSON}.
  std::pair<bool, json> call(const std::string& cmd, json args = json::object()) {
    shell::platform::InvokePayload p;
    p.json = std::move(args);
    auto [ok, text] = sh.app.invoke_and_wait(cmd, std::move(p));
    // Failures arrive as JSON text too, usually a plain string, so both outcomes are parsed alike
    // and error texts can be compared directly with the answer.
    return {ok, json::parse(text)};
  }
  // Publishes a signed pandoc build (and its signature beside it).
  void publish(const std::string& content, ReleaseFile file = {}, bool legacy = false) {
    // The given ReleaseFile supplies behaviour such as status, length, pace or stall. Its body is
    // overwritten with the content, so callers may leave it empty.
    file.body = content;
    std::string path = "/pandoc/pandoc-" + std::string(shell::kTargetTriple);
    release.put(path, file);
    release.put(path + ".sig", signer.sign(content, legacy));
  }
  shell::PandocInstallTuning quick() {
    shell::PandocInstallTuning t;
    // Short, so a test with a stalled transfer reaches the timeout quickly. Tests that want the
    // cancel to end the wait raise it.
    t.download.read_limit = std::chrono::milliseconds(500);
    return t;
  }
};

}  // namespace

TEST(PandocLocate, CandidatesInOrderAndTheInstalledCopyWins) {
  TempHome home;
  std::string exe = home.path() + "/exe", res = home.path() + "/app/Resources";
  // The flag is copied into the inner lambda, because that one is called after search has
  // returned. The paths are captured by reference and live as long as the test.
  auto search = [&](bool resources_ok = true) {
    shell::PandocSearch s;
    s.exe_dir = exe;
    s.resource_dir = [&, resources_ok]() -> expected<std::string, std::string> {
      if (!resources_ok) return unexpected(std::string("no resources"));
      return res;
    };
    return s;
  };
  // Missing everywhere: nothing made, not installed.
  shell::locate_pandoc(search());
  // A search that finds nothing must not create the data directory either.
  EXPECT_FALSE(fs::exists(home.data_dir()));
  // The path is an explicit null and not a missing key, which the comparison with the whole object
  // would reveal.
  EXPECT_EQ(json::parse(shell::json::to_json_text(shell::installed_pandoc_status())),
            (json{{"installed", false}, {"path", nullptr}, {"supported", true}}));

  struct Case {
    std::vector<std::string> shipped;
    std::string wins;
    bool resources_ok = true;
  };
  // Reached from the resource directory and not from the executable's: it is the MacOS directory
  // beside Resources.
  std::string mac = home.path() + "/app/MacOS/pandoc";
  // The expected order is the executable's directory, then MacOS, then Resources. Each of the
  // first three cases removes the previous winner. In the fourth the resource directory cannot be
  // determined, and the copy beside the executable must still be found.
  std::vector<Case> cases = {
      {{exe + "/pandoc", mac, res + "/pandoc"}, exe + "/pandoc"},
      {{mac, res + "/pandoc"}, mac},
      {{res + "/pandoc"}, res + "/pandoc"},
      {{exe + "/pandoc", res + "/pandoc"}, exe + "/pandoc", false},
  };
  for (const auto& c : cases) {
    // The data directory has to go first: an installed copy from the previous case would win over
    // every candidate and hide their order.
    fs::remove_all(home.data_dir());
    fs::remove_all(exe);
    fs::remove_all(home.path() + "/app");
    for (const auto& p : c.shipped) {
      // The content names its own source, so the installed copy tells which candidate was taken.
      write_text(p, "pandoc from " + p);
      ::chmod(p.c_str(), 0751);
    }
    shell::locate_pandoc(search(c.resources_ok));
    ASSERT_TRUE(shell::has_installed_pandoc()) << c.wins;
    EXPECT_EQ(read_text(installed()), "pandoc from " + c.wins);
    // 0751 is the mode given to the shipped file, where a download is installed with 0755. It
    // shows that the copy keeps the mode of its source.
    EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, static_cast<fs::perms>(0751));
    // Counts regular files of any name, so a temporary file would raise the count above 1 whatever
    // it is called.
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(home.data_dir() + "/bin")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary copy left behind";
  }
  // An installed copy is never replaced; a directory of that name counts.
  write_text(installed(), "mine");
  shell::locate_pandoc(search());
  EXPECT_EQ(read_text(installed()), "mine");
  fs::remove(installed());
  // A directory at this path is reported as installed, so the status goes by existence and not by
  // the kind of file.
  fs::create_directories(installed());
  auto st = shell::installed_pandoc_status();
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.path, installed());
}

TEST(PandocConvert, ChecksInTheirOrder) {
  PandocRig r;
  // The upper-case extension is deliberate: the formats are matched without regard to case.
  std::string doc = r.home.path() + "/doc.DOCX";
  write_text(doc, "x");
  const std::string import_list = "参数无效: 不支持的文件格式，仅支持：docx, html, htm, rst, wiki, mediawiki, odt, rtf";
  // Export accepts one format more than import, so in.tex is refused for reading while out.tex
  // passes the format check for writing.
  const std::string export_list = import_list + ", tex";
  struct Case {
    std::string cmd;
    json args;
    bool pandoc_installed;
    std::string text;
  };
  // No backend runs here, so its not-started message means that the checks before it passed. Their
  // order is content, format, installed pandoc, existing file, backend. For example,
  // /missing/in.docx reports PANDOC_NOT_INSTALLED without pandoc and the missing file with it. A
  // name like .tex has no extension. The Kelvin sign U+212A lower-cases to k, so that extension
  // counts as wiki.
  std::vector<Case> cases = {
      {"pandoc_output", {{"markdown", " \n\t "}, {"filePath", "/x/out.md"}}, true, "参数无效: 内容为空，无法导出"},
      {"pandoc_output", {{"markdown", "# a"}, {"filePath", "/x/out"}}, true, export_list},
      {"pandoc_output", {{"markdown", "# a"}, {"filePath", "/x/.tex"}}, true, export_list},
      {"pandoc_input", {{"filePath", "/x/in.md"}}, true, import_list},
      {"pandoc_input", {{"filePath", "/x/in.tex"}}, true, import_list},
      {"pandoc_input", {{"filePath", "/missing/in.docx"}}, false, "PANDOC_NOT_INSTALLED"},
      {"pandoc_output", {{"markdown", "# a"}, {"filePath", "/x/out.tex"}}, false, "PANDOC_NOT_INSTALLED"},
      {"pandoc_input", {{"filePath", "/missing/in.docx"}}, true, "文件未找到: /missing/in.docx"},
      {"pandoc_input", {{"filePath", doc}}, true, "velmora_server进程未启动，请按下方提示操作"},
      {"pandoc_input", {{"filePath", r.home.path() + "/doc.wi\u212Ai"}}, true, "文件未找到: " + r.home.path() + "/doc.wi\u212Ai"},
      {"pandoc_output", {{"markdown", "# a"}, {"filePath", "/x/OUT.Tex"}}, true,
       "velmora_server进程未启动，请按下方提示操作"},
  };
  for (const auto& c : cases) {
    // Each case sets up the state it needs, present or absent, so the cases do not depend on what
    // the one before left behind. The content is irrelevant, because these calls end before pandoc
    // would run.
    if (c.pandoc_installed) write_text(installed(), "pandoc");
    else fs::remove(installed());
    auto [ok, answer] = r.call(c.cmd, c.args);
    EXPECT_FALSE(ok) << c.args.dump();
    EXPECT_EQ(answer, c.text) << c.args.dump();
  }
}

TEST(PandocInstall, VerifiedDownloadWithProgressAndTheDoneEvent) {
  PandocRig r;
  std::string content(1000, 'p');
  ReleaseFile f({}, 200, true, 7);
  // Slows the transfer down so that it takes long enough for several progress events.
  f.pace = std::chrono::milliseconds(1);
  r.publish(content, f);
  // The leftover is 5000 bytes against a download of 1000. Resuming from it or appending to it
  // would show in the installed content and in the progress figures.
  write_text(*shell::staging_dir() + "/pandoc.tmp", std::string(5000, 'x'));  // a leftover never counts
  auto [ok, answer] = r.call("install_pandoc");
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(answer, (json{{"installed", true}, {"path", installed()}, {"supported", true}}));
  EXPECT_EQ(read_text(installed()), content);
  EXPECT_EQ(fs::status(installed()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_FALSE(fs::exists(*shell::staging_dir() + "/pandoc.tmp"));
  int last = 0;
  std::optional<json> done;
  for (auto& [name, p] : r.sh.events()) {
    if (name == "pandoc-install-progress") {
      // Strictly greater, so a percentage may neither repeat nor go back. Starting from 0, it also
      // means that no event with 0 percent is sent.
      EXPECT_GT(p["percent"].get<int>(), last);
      EXPECT_EQ(p["name"], "pandoc");
      EXPECT_EQ(p["total"], 1000);
      last = p["percent"];
    }
    if (name == "pandoc-install-done") done = p;
  }
  EXPECT_EQ(last, 100);
  // The event carries the same status object as the command's answer, so a page that only listens
  // gets the full result.
  EXPECT_EQ(done, answer);
  EXPECT_FALSE(r.sh.state().pandoc_install_cancel.get());
  EXPECT_EQ(r.call("get_pandoc_status").second, answer);
}

TEST(PandocInstall, FailuresLeaveTheInstalledCopyAndAnEmptySlot) {
  PandocRig r;
  Signer other(r.home.path() + "/other");
  const std::string path = "/pandoc/pandoc-" + std::string(shell::kTargetTriple);
  std::string content(4000, 'n');
  struct Case {
    const char* why;
    // Sets the files on the release server just before the case runs. The lambdas refer to the
    // shared rig, so each must replace whatever the previous case left at both paths.
    std::function<void()> serve;
    std::string text;  // whole, or a prefix ending in ": "
  };
  // The first two cases give the same text for different reasons: one lacks the program although
  // the signature for its body is valid, the other lacks the signature file. The stall is ended by
  // the 500 ms read limit, the cut by the closed connection.
  std::vector<Case> cases = {
      {"404", [&] { r.release.put(path, ReleaseFile("gone", 404)); r.release.put(path + ".sig", r.signer.sign("gone")); },
       "下载失败: HTTP 404 Not Found"},
      {"no signature", [&] { r.release.put(path, content); r.release.remove(path + ".sig"); },
       "下载失败: HTTP 404 Not Found"},
      {"junk signature", [&] { r.release.put(path, content); r.release.put(path + ".sig", base64_encode("junk")); },
       "签名解析失败: "},
      {"another key", [&] { r.release.put(path, content); r.release.put(path + ".sig", other.sign(content)); },
       "签名校验失败：更新包可能已被篡改"},
      {"cut short", [&] {
         ReleaseFile f(content, 200, true, 500);
         f.cut_at = 1000;
         r.release.put(path, f);
         r.release.put(path + ".sig", r.signer.sign(content));
       }, "下载中断: "},
      {"a stall", [&] {
         ReleaseFile f(content, 200, true, 500);
         f.stall_at = 1000;
         r.release.put(path, f);
         r.release.put(path + ".sig", r.signer.sign(content));
       }, "下载超时：连接长时间无响应"},
  };
  // Something must already be installed, so that a failure which removes or overwrites it can be
  // seen.
  write_text(installed(), "the old copy");
  for (auto& c : cases) {
    c.serve();
    auto res = shell::install_pandoc(r.sh.app, r.sh.state(), r.quick());
    ASSERT_FALSE(res) << c.why;
    std::string got = res.error().message_text();
    if (c.text.ends_with(": ")) EXPECT_EQ(got.rfind(c.text, 0), 0u) << c.why << ": " << got;
    else EXPECT_EQ(got, c.text) << c.why;
    EXPECT_EQ(read_text(installed()), "the old copy") << c.why;
    EXPECT_FALSE(fs::exists(*shell::staging_dir() + "/pandoc.tmp")) << c.why;
    // An occupied slot would make the next case fail as a second install instead of for its own
    // reason.
    EXPECT_FALSE(r.sh.state().pandoc_install_cancel.get()) << c.why;
  }
  for (auto& [name, p] : r.sh.events()) EXPECT_NE(name, "pandoc-install-done");
  // No length (and a legacy signature, over the whole file): installed, without progress events.
  r.publish(content, ReleaseFile({}, 200, false, 500), true);
  // The event list keeps growing, and the earlier transfers may have reported progress, so only
  // entries from this index on belong to this install. Without a length there is no total from
  // which to work out a percentage.
  std::size_t before = r.sh.events().size();
  ASSERT_TRUE(shell::install_pandoc(r.sh.app, r.sh.state(), r.quick()));
  auto events = r.sh.events();
  for (std::size_t i = before; i < events.size(); ++i) EXPECT_NE(events[i].first, "pandoc-install-progress");
  EXPECT_EQ(read_text(installed()), content);
}

TEST(PandocInstall, SecondInstallAndCancels) {
  PandocRig r;
  std::string content(4000, 'c');
  ReleaseFile stall(content, 200, true, 500);
  stall.stall_at = 1000;
  r.publish(content, stall);
  auto tuning = r.quick();
  tuning.download.read_limit = std::chrono::seconds(60);
  // A cancel with nothing running changes nothing.
  EXPECT_EQ(r.call("cancel_pandoc_install").second, nullptr);
  // Starts as an error with its own text. If the thread never stored a result, the comparison of
  // the message below would still fail.
  shell::AppResult<shell::PandocStatus> first = unexpected(shell::AppError::message("not run"));
  std::thread t([&] { first = shell::install_pandoc(r.sh.app, r.sh.state(), tuning); });
  // The second call must meet an install that is under way, so it waits until the transfer is
  // known to hang.
  ASSERT_TRUE(Shell::eventually([&] { return r.release.stalled(); }));
  auto [ok, answer] = r.call("install_pandoc");
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer, "已有 pandoc 安装进行中，请勿重复触发");
  EXPECT_EQ(r.call("cancel_pandoc_install").second, nullptr);
  // Also makes the result safe to read, since the other thread writes it.
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message_text(), "已取消更新");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(*shell::staging_dir() + "/pandoc.tmp"));

  // A cancel after the transfer: "安装已取消".
  r.publish(content);
  // The cancel arrives when the transfer is complete but the program is not yet in place. No wait
  // is left to interrupt, so the install has to look at the token again, and it reports a text of
  // its own.
  tuning.after_transfer = [&] { shell::cancel_pandoc_install(r.sh.state()); };
  auto late = shell::install_pandoc(r.sh.app, r.sh.state(), tuning);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message_text(), "安装已取消");
  EXPECT_FALSE(fs::exists(installed()));
  EXPECT_FALSE(fs::exists(*shell::staging_dir() + "/pandoc.tmp"));
  // The slot is free again.
  tuning.after_transfer = nullptr;
  // The hook is cleared first, or this install would cancel itself as well. Its success shows that
  // both cancelled runs gave the slot back.
  EXPECT_TRUE(shell::install_pandoc(r.sh.app, r.sh.state(), tuning));
}

// Every wait of the installation ends at the cancel: the signature's fetch
// (its head, and its connect through a proxy that never answers), the
// download's head and its body.
TEST(PandocInstall, ACancelEndsEveryWait) {
  struct Case {
    const char* why;
    // Serves the release files so that the installation stalls; true once it waits.
    std::function<std::function<bool()>(PandocRig&, SilentListener&, ScopedEnv&)> stall;
  };
  const std::string path = "/pandoc/pandoc-" + std::string(shell::kTargetTriple);
  std::string content(4000, 'w');
  Case cases[] = {
      {"signature head", [&](PandocRig& r, SilentListener& silent, ScopedEnv&) {
         // The whole release origin is silent. The signature is fetched before the program, so the
         // install hangs at that first request.
         r.set_release_origin("http://127.0.0.1:" + std::to_string(silent.port()));
         return std::function<bool()>([&silent] { return silent.connections() > 0; });
       }},
      {"signature connect through the proxy", [&](PandocRig& r, SilentListener& silent, ScopedEnv& env) {
         // The name cannot be resolved, so the connection has to go through the proxy, whose place
         // the silent listener takes. The cleared exemption variables keep the client from going
         // around it.
         r.set_release_origin("https://releases.invalid");
         env.set("https_proxy", "http://127.0.0.1:" + std::to_string(silent.port()));
         env.set("no_proxy", std::nullopt);
         env.set("NO_PROXY", std::nullopt);
         return std::function<bool()>([&silent] { return silent.connections() > 0; });
       }},
      {"download head", [&](PandocRig& r, SilentListener& silent, ScopedEnv&) {
         // The signature is served normally and only the program is redirected to the silent
         // listener, so the install gets past the first request and waits for the second one's
         // response.
         r.release.put(path, ReleaseFile::redirect("http://127.0.0.1:" + std::to_string(silent.port()) + "/p"));
         r.release.put(path + ".sig", r.signer.sign(content));
         return std::function<bool()>([&silent] { return silent.connections() > 0; });
       }},
      {"download body", [&](PandocRig& r, SilentListener&, ScopedEnv&) {
         ReleaseFile f(content, 200, true, 500);
         f.stall_at = 1000;
         r.publish(content, f);
         // The listener is not involved in this case, so the sign of waiting is the release
         // server's own stall.
         return std::function<bool()>([&r] { return r.release.stalled(); });
       }},
  };
  for (auto& c : cases) {
    // Built anew for each case. The function returned by stall refers to the rig and the listener,
    // so it must not be used beyond this round.
    ScopedEnv env;
    PandocRig r;
    SilentListener silent;
    ASSERT_TRUE(silent.ready());
    auto waiting = c.stall(r, silent, env);
    auto tuning = r.quick();
    tuning.download.read_limit = std::chrono::seconds(60);
    shell::AppResult<shell::PandocStatus> out = unexpected(shell::AppError::message("not run"));
    std::thread t([&] { out = shell::install_pandoc(r.sh.app, r.sh.state(), tuning); });
    // Non-fatal on purpose: leaving the test here would destroy a thread that has not been joined,
    // which ends the whole program. The cancel and the join have to be reached in any case.
    EXPECT_TRUE(Shell::eventually(waiting)) << c.why;
    EXPECT_EQ(r.call("cancel_pandoc_install").second, nullptr) << c.why;
    t.join();
    ASSERT_FALSE(out) << c.why;
    // The text is the same for all four waits, so the page need not know which one was
    // interrupted.
    EXPECT_EQ(out.error().message_text(), "已取消更新") << c.why;
    EXPECT_FALSE(fs::exists(installed())) << c.why;
    EXPECT_FALSE(fs::exists(*shell::staging_dir() + "/pandoc.tmp")) << c.why;
    EXPECT_FALSE(r.sh.state().pandoc_install_cancel.get()) << c.why;
  }
}

// Debian's pandoc, signed here, installed by the shell and run by the backend
// stand-in (started by the supervision with VELMORA_PANDOC_DIR) for both
// conversions.
TEST(PandocEndToEnd, InstalledCopyConvertsThroughTheBackend) {
  PandocRig r;
  // Uses the system's real program, so the test needs pandoc at this path. The signature is made
  // with the rig's own key.
  r.publish(read_text("/usr/bin/pandoc"));
  auto [ok, status] = r.call("install_pandoc");
  ASSERT_TRUE(ok) << status;
  ASSERT_EQ(status["installed"], true);

  std::string program = install_fake_backend();
  shell::start_backend(r.sh.app, program);
  // The token is known once the backend has announced itself. Before that a conversion would be
  // refused as not started.
  ASSERT_TRUE(Shell::eventually([&] { return r.sh.state().backend.get().auth.has_value(); }));

  std::string docs = r.home.path() + "/docs";
  fs::create_directories(docs);
  // The input files come from the machine itself: pandoc writes out its built-in reference
  // documents, and the HTML page belongs to the installed bc package. If one of them is missing,
  // the command chain fails here and not later in a conversion.
  ASSERT_EQ(std::system(("cd '" + docs + "' && pandoc --print-default-data-file reference.docx > ref.docx && " +
                         "pandoc --print-default-data-file reference.odt > ref.odt && " +
                         "cp /usr/share/doc/bc/bc.html page.html")
                            .c_str()),
            0);
  for (const char* name : {"ref.docx", "ref.odt", "page.html"}) {
    auto [in_ok, text] = r.call("pandoc_input", {{"filePath", docs + "/" + name}});
    ASSERT_TRUE(in_ok) << name << ": " << text;
    ASSERT_TRUE(text.is_string());
    EXPECT_FALSE(text.get<std::string>().empty()) << name;
    // Only this page has a word that can be relied on. For the reference documents it is enough
    // that some text comes back.
    if (std::string(name) == "page.html") {
      EXPECT_NE(text.get<std::string>().find("bc"), std::string::npos);
    }
  }
  const std::string markdown = "# Velmora 导出\n\nA paragraph with *emphasis* and 中文.\n";
  for (const char* ext : {"docx", "odt", "rtf", "tex"}) {
    std::string out = docs + "/export." + ext;
    auto [out_ok, answer] = r.call("pandoc_output", {{"markdown", markdown}, {"filePath", out}});
    ASSERT_TRUE(out_ok) << ext << ": " << answer;
    EXPECT_EQ(answer, nullptr);
    // The exported file is read back by the system's pandoc directly, so the check does not depend
    // on the import command tested above.
    std::string back = docs + "/back-" + ext + ".md";
    // pandoc calls this input format latex, while the extension is tex. For the other three,
    // extension and format name are the same.
    std::string from = std::string(ext) == "tex" ? "latex" : ext;
    ASSERT_EQ(std::system(("pandoc -f " + from + " -t plain '" + out + "' -o '" + back + "'").c_str()), 0) << ext;
    std::string text = read_text(back);
    // Looks for the bare word, so markup or line breaks that the plain text format puts around it
    // do not matter.
    EXPECT_NE(text.find("emphasis"), std::string::npos) << ext << ": " << text;
  }
}

// The editor style and the conversions' answers, against scripted routes of
// the backend stand-in.
TEST(EditorStyleAndConversions, AnswersOfTheBackend) {
  PandocRig r;
  // The file only has to exist to pass the installed check. The scripted routes supply the
  // conversion results.
  write_text(installed(), "pandoc");
  std::string doc = r.home.path() + "/in.docx";
  write_text(doc, "x");
  std::string record = r.home.path() + "/record.jsonl";
  std::string program = install_fake_backend();
  auto with_routes = [&](json routes) {
    shell::stop_backend_process(r.sh.state());
    r.sh.state().backend.set(shell::BackendInfo{});
    FakeScript script({{"routes", routes}, {"record", record}});
    shell::start_backend(r.sh.app, program);
    ASSERT_TRUE(Shell::eventually([&] { return r.sh.state().backend.get().auth.has_value(); }));
  };
  // Without a backend both style commands refuse before any request.
  for (const char* cmd : {"get_editor_style_config", "save_editor_style_config"}) {
    auto [ok, answer] = r.call(cmd, {{"customCss", "a{}"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, "velmora_server进程未启动，请按下方提示操作") << cmd;
  }
  // A successful envelope without data, which the four commands treat differently: reading the
  // style falls back to an empty one, saving it fails, an import reports a missing result, and an
  // export counts it as success.
  json none = {{"code", 200}, {"msg", "ok"}};
  with_routes({{"GET /editor/style", none}, {"POST /editor/style", none}, {"POST /pandoc/input", none},
               {"POST /pandoc/output", none}});
  EXPECT_EQ(r.call("get_editor_style_config"), (std::pair<bool, json>{true, {{"id", nullptr}, {"user_id", nullptr}, {"custom_css", ""}}}));
  EXPECT_EQ(r.call("save_editor_style_config", {{"customCss", ""}}),
            (std::pair<bool, json>{false, "保存编辑器自定义 CSS 失败"}));
  EXPECT_EQ(r.call("pandoc_input", {{"filePath", doc}}), (std::pair<bool, json>{false, "daemon 未返回转换结果"}));
  // The surrounding spaces must reach the backend unchanged. Content made up of white space alone
  // is refused, but that test must not trim what is sent.
  EXPECT_EQ(r.call("pandoc_output", {{"markdown", "  # kept  \n"}, {"filePath", "/any/out.odt"}}),
            (std::pair<bool, json>{true, nullptr}));
  bool saw_empty_css = false, saw_kept_markdown = false;
  // The record holds one JSON object per line. If a path occurs more than once, its last line
  // decides.
  for (std::istringstream in(read_text(record)); ;) {
    std::string line;
    if (!std::getline(in, line)) break;
    auto j = json::parse(line);
    // The body is compared as text, so the key names, their order and the absence of extra fields
    // are all fixed. An empty style must be sent as an empty string and not left out.
    if (j["path"] == "/editor/style" && j["method"] == "POST") saw_empty_css = j["body"] == R"({"custom_css":""})";
    if (j["path"] == "/pandoc/output")
      saw_kept_markdown = j["body"] == R"({"markdown":"  # kept  \n","output":"/any/out.odt"})";
  }
  EXPECT_TRUE(saw_empty_css);
  EXPECT_TRUE(saw_kept_markdown);

  // Code 0 in the save route is accepted as success just like 200. The read route leaves out
  // custom_css, which the answer then fills with an empty string.
  with_routes({{"GET /editor/style", {{"code", 200}, {"msg", "ok"}, {"data", {{"id", 3}, {"user_id", 9}}}}},
               {"POST /editor/style",
                {{"code", 0}, {"msg", "ok"}, {"data", {{"id", 3}, {"user_id", 9}, {"custom_css", "b{}"}}}}},
               {"POST /pandoc/input", {{"code", 200}, {"msg", "ok"}, {"data", "# converted\n"}}},
               {"POST /pandoc/output", {{"code", 200}, {"msg", "ok"}, {"data", "not an ack"}}}});
  EXPECT_EQ(r.call("get_editor_style_config").second, (json{{"id", 3}, {"user_id", 9}, {"custom_css", ""}}));
  EXPECT_EQ(r.call("save_editor_style_config", {{"customCss", "b{}"}}).second,
            (json{{"id", 3}, {"user_id", 9}, {"custom_css", "b{}"}}));
  EXPECT_EQ(r.call("pandoc_input", {{"filePath", doc}}).second, "# converted\n");
  // An export expects no text in data. A string there makes the reply unreadable for this command,
  // even though the envelope reports success and the same shape is right for an import.
  auto [ok, answer] = r.call("pandoc_output", {{"markdown", "x"}, {"filePath", "/any/out.rst"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(answer.get<std::string>().rfind("响应解析失败: ", 0), 0u) << answer;

  // The backend's own message reaches the page without a prefix. Only the two routes called below
  // are scripted.
  json boom = {{"code", 500}, {"msg", "boom"}};
  with_routes({{"GET /editor/style", boom}, {"POST /pandoc/input", boom}});
  EXPECT_EQ(r.call("get_editor_style_config"), (std::pair<bool, json>{false, "boom"}));
  EXPECT_EQ(r.call("pandoc_input", {{"filePath", doc}}), (std::pair<bool, json>{false, "boom"}));
}
