// The real desktop shell under Xvfb, driven through WebKitWebDriver: the
// shell accepts the automation session and hands it its main window, so
// the test runs script in the carried page as a person's clicks would.
// The backend stand-in is installed in a temporary ~/.Velmora/bin; the
// knowledge-base service is the real one, shipped beside the shell.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/sidecars/sidecars.hpp"
#include "support/child.hpp"
#include "support/kb_service.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_link(const std::string& p) {
  std::error_code ec;
  auto t = fs::read_symlink(p, ec);
  return ec ? "" : t.string();
}

// Processes of this test's home: {pid, program path}.
std::vector<std::pair<pid_t, std::string>> processes_of(const std::string& home) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), {});
    if (all.find(std::string("HOME=") + home + '\0') == std::string::npos &&
        !all.starts_with(std::string("HOME=") + home + '\0'))
      continue;
    std::string exe = read_link((e.path() / "exe").string());
    if (exe.empty()) continue;
    out.emplace_back(static_cast<pid_t>(std::stol(name)), exe);
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid) + "/exe"); }

class WebDriver {
 public:
  explicit WebDriver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

  expected<json, std::string> call(const std::string& method, const std::string& path, const json& body = nullptr,
                                   std::chrono::seconds timeout = std::chrono::seconds(60)) {
    HttpRequest r;
    r.method = method;
    r.url = base_ + path;
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    r.timeout = timeout;
    r.connect_timeout = std::chrono::milliseconds(2000);
    auto resp = http_request(r);
    if (!resp) return unexpected(resp.error().message);
    auto j = json::parse(resp->body, nullptr, false);
    if (j.is_discarded()) return unexpected("not JSON: " + resp->body);
    if (resp->status != 200) return unexpected(j.dump());
    return j["value"];
  }

  // Runs `body` in the page; it ends by calling done(value).
  expected<json, std::string> run(const std::string& body) {
    return call("POST", "/session/" + session + "/execute/async",
                {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", json::array()}});
  }
  // Invokes a command through the page's bridge: {ok, value}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    auto r = run("window.velmora.invoke(" + json(cmd).dump() + ", " + args.dump() +
                 ").then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));");
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : json();
  }

  std::string session;

 private:
  std::string base_;
};

// The first of the programs these tests need that is not installed.
std::optional<std::string> missing_desktop_tool() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver"})
    if (!fs::exists(tool)) return std::string(tool);
  return std::nullopt;
}

// The stand-in backend as the installed copy, vouched for by versions.json.
std::string install_backend_stand_in() {
  std::string installed = *shell::sidecar_file_name(shell::kBackend);
  fs::create_directories(fs::path(installed).parent_path());
  fs::copy_file(bin_path("fake_backend"), installed, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(shell::record_installed_version("velmora_server", "v99.0.0"));
  // A port of its own for velmora_kb, so that services started by parallel
  // tests never race for the same port of the service's range.
  SeedRuntimeFile(std::string(std::getenv("HOME")) + "/.Velmora");
  return installed;
}

// A recording program as the user's default web browser: it appends each
// address it is given, one a line, to the file whose path is returned.
std::string install_recording_browser(const TempHome& home) {
  const std::string opened_file = home.path() + "/opened-url.txt";
  const std::string browser = home.path() + "/record-browser.sh";
  write_text(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file + "'\n");
  ::chmod(browser.c_str(), 0755);
  write_text(home.path() + "/.local/share/applications/velmora-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + browser +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_text(home.path() + "/.config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=velmora-test-browser.desktop\n"
             "x-scheme-handler/https=velmora-test-browser.desktop\n");
  return opened_file;
}

// Xvfb, the driver and a session with the shell's main window; all ended
// with the object.
struct DesktopSession {
  std::optional<Child> xvfb;
  std::optional<Child> driver;
  std::optional<WebDriver> wd;
  std::string failure;

  bool start() {
    xvfb.emplace("/usr/bin/Xvfb",
                 std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x860x24", "-nolisten", "tcp"});
    auto display = xvfb->read_line(std::chrono::seconds(20));
    if (!display) {
      failure = "Xvfb gave no display";
      return false;
    }
    ::setenv("DISPLAY", (":" + *display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    int port = velmora::test::free_loopback_port();
    driver.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port)});
    wd.emplace(port);
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", bin_path("velmora")}, {"args", {"--automation"}}}}}}}}};
    expected<json, std::string> created = unexpected(std::string("not tried"));
    for (int i = 0; i < 50 && !created; ++i) {
      created = wd->call("POST", "/session", caps);
      if (!created) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!created) {
      failure = created.error();
      return false;
    }
    wd->session = (*created)["sessionId"].get<std::string>();
    return true;
  }
  ~DesktopSession() {
    if (wd && !wd->session.empty())
      (void)wd->call("DELETE", "/session/" + wd->session, nullptr, std::chrono::seconds(10));
    if (driver) {
      driver->signal(SIGTERM);
      driver->wait(std::chrono::seconds(10));
    }
    if (xvfb) {
      xvfb->signal(SIGTERM);
      xvfb->wait(std::chrono::seconds(10));
    }
  }
};

TEST(DesktopTest, ShellUnderXvfbAnswersThePageHidesNothingAndStopsBothServicesOnExit) {
  if (auto missing = missing_desktop_tool()) GTEST_SKIP() << *missing << " is not installed";
  TempHome home;
  std::string installed = install_backend_stand_in();

  // The backend reports again now and then, so that a state event reaches
  // the page after it has loaded (earlier ones go before it listens).
  json report = {{"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}, {"version", "99.0.0"}}}};
  json steps = json::array({report});
  for (int i = 0; i < 10; ++i) {
    steps.push_back({{"sleep_ms", 2000}});
    steps.push_back(report);
  }
  ::setenv("FAKE_BACKEND_SCRIPT", json{{"steps", steps}}.dump().c_str(), 1);

  // A recording program as the user's default web browser.
  const std::string opened_file = install_recording_browser(home);

  DesktopSession desk;
  ASSERT_TRUE(desk.start()) << desk.failure;
  WebDriver& wd = *desk.wd;
  auto url = wd.call("GET", "/session/" + wd.session + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "velmora://app/index.html");

  // Closing main must quit rather than hide.
  auto set = wd.invoke("update_settings", {{"input", {{"close_to_tray", false}}}});
  EXPECT_EQ(set, (json{{"ok", true}, {"value", nullptr}}));

  auto info = wd.invoke("get_system_info");
  ASSERT_TRUE(info["ok"]) << info.dump();
  EXPECT_EQ(info["value"]["os_name"], "Linux");
  EXPECT_EQ(info["value"]["arch"], "x86_64");
  EXPECT_GT(info["value"]["cpu_count"].get<int>(), 0);
  EXPECT_FALSE(info["value"]["hostname"].get<std::string>().empty());

  // A link with parameters reaches the default browser whole.
  const std::string link = "https://example.test/path?a=1&b=two&c=%20#frag";
  EXPECT_EQ(wd.invoke("open_external_url", {{"url", "  " + link + " "}}), (json{{"ok", true}, {"value", nullptr}}));
  std::string arrived;
  for (int i = 0; i < 100 && arrived.empty(); ++i) {
    arrived = read_text(opened_file);
    if (arrived.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(arrived, link + "\n");

  auto unknown = wd.invoke("no_such_command");
  EXPECT_EQ(unknown["ok"], false);

  json status;
  for (int i = 0; i < 100; ++i) {
    status = wd.invoke("get_daemon_status");
    if (status["value"].is_object() && status["value"]["status"] == "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status["value"]["status"], "running") << status.dump();

  // The backend's report line reaches the page as a state event.
  json events;
  bool got_state = false;
  for (int i = 0; i < 250 && !got_state; ++i) {
    auto e = wd.run("done(window.velmoraEvents);");
    ASSERT_TRUE(e) << e.error();
    events = *e;
    for (const auto& ev : events)
      if (ev["event"] == "daemon:state-changed" && ev["payload"].is_object() && ev["payload"]["port"].is_number())
        got_state = true;
    if (!got_state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(got_state) << events.dump();

  // After a reload no state event repeats (velmora_kb reports ready only
  // once): the kb row is filled because the page asks when it loads.
  ASSERT_TRUE(wd.call("POST", "/session/" + wd.session + "/refresh", json::object()));
  std::string kb_row;
  for (int i = 0; i < 100; ++i) {
    auto row = wd.run("done(document.getElementById('kb-state').textContent);");
    ASSERT_TRUE(row) << row.error();
    kb_row = row->get<std::string>();
    if (kb_row.find("\"ready\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(kb_row.find("\"ready\":true"), std::string::npos) << kb_row;

  auto shot = wd.call("GET", "/session/" + wd.session + "/screenshot");
  ASSERT_TRUE(shot) << shot.error();
  auto png = base64_decode(shot->get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  std::string out_dir = std::string(VELMORA_BIN_DIR) + "/../test-output";
  fs::create_directories(out_dir);
  std::ofstream(out_dir + "/desktop_main_window.png", std::ios::binary) << *png;

  // The processes of this home: the shell and both services.
  auto procs = processes_of(home.path());
  std::optional<pid_t> shell_pid;
  std::set<pid_t> services;
  for (const auto& [pid, exe] : procs) {
    if (exe == bin_path("velmora")) shell_pid = pid;
    if (exe == installed || fs::path(exe).filename() == "velmora_kb") services.insert(pid);
  }
  ASSERT_TRUE(shell_pid);
  EXPECT_EQ(services.size(), 2u);

  // A second start hands over to the running one and ends with 0.
  {
    Child second(bin_path("velmora"));
    EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
  }
  EXPECT_TRUE(alive(*shell_pid));

  // Closing the window (close_to_tray false): the orderly exit.
  (void)wd.call("DELETE", "/session/" + wd.session + "/window", nullptr, std::chrono::seconds(20));
  bool ended = false;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = !alive(*shell_pid);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "the shell did not exit";
  for (pid_t p : services) EXPECT_FALSE(alive(p)) << "service " << p << " still runs";
  if (!ended && shell_pid) ::kill(*shell_pid, SIGKILL);
  ::unsetenv("FAKE_BACKEND_SCRIPT");
}

// A frame and a script navigation to the outside are ignored; only a click
// on a link that asks for a new window opens the system's handler.
TEST(DesktopTest, OnlyAClickOnALinkOpensTheSystemBrowser) {
  if (auto missing = missing_desktop_tool()) GTEST_SKIP() << *missing << " is not installed";
  TempHome home;
  install_backend_stand_in();
  // The system's handler for http: a program that notes each address.
  std::string marker = install_recording_browser(home);
  // Addresses the page's rules let through to the view (nothing listens).
  const std::string outside = "http://127.0.0.1:" + std::to_string(velmora::test::free_loopback_port());

  DesktopSession desk;
  ASSERT_TRUE(desk.start()) << desk.failure;
  WebDriver& wd = *desk.wd;
  auto stayed = wd.run(R"JS(
    const f = document.createElement("iframe");
    f.src = ")JS" + outside +
                       R"JS(/frame";
    document.body.appendChild(f);
    setTimeout(() => { location.href = ")JS" +
                       outside + R"JS(/script"; }, 300);
    setTimeout(() => done(location.href), 2500);
  )JS");
  ASSERT_TRUE(stayed) << stayed.error();
  EXPECT_EQ(*stayed, "velmora://app/index.html");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(marker)) << read_text(marker);

  // The control: a person's click on a link with a new-window target.
  ASSERT_TRUE(wd.run(R"JS(
    const a = document.createElement("a");
    a.id = "outside"; a.href = ")JS" +
                     outside + R"JS(/clicked"; a.target = "_blank"; a.textContent = "outside";
    a.style = "position:fixed;top:0;left:0;z-index:99999;font-size:40px;background:white";
    document.body.appendChild(a);
    done(true);
  )JS"));
  auto el = wd.call("POST", "/session/" + wd.session + "/element", {{"using", "css selector"}, {"value", "#outside"}});
  ASSERT_TRUE(el) << el.error();
  std::string id = el->begin().value().get<std::string>();
  ASSERT_TRUE(wd.call("POST", "/session/" + wd.session + "/element/" + id + "/click", json::object()));
  bool opened = false;
  for (int i = 0; i < 100 && !opened; ++i) {
    opened = fs::exists(marker) && read_text(marker).find("/clicked") != std::string::npos;
    if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(opened);
  EXPECT_EQ(read_text(marker), outside + "/clicked\n");
  (void)wd.call("DELETE", "/session/" + wd.session + "/window", nullptr, std::chrono::seconds(20));
}

// The page reads an allowed asset with fetch(): whole, and in parts.
TEST(DesktopTest, AssetsAreReadableByThePageWithRanges) {
  if (auto missing = missing_desktop_tool()) GTEST_SKIP() << *missing << " is not installed";
  TempHome home;
  install_backend_stand_in();
  std::string clip;
  for (int i = 0; i < 300000; ++i) clip.push_back(static_cast<char>('a' + i % 26));
  std::string path = home.data_dir() + "/thumb-video/clip.mp4";
  write_text(path, clip);

  DesktopSession desk;
  ASSERT_TRUE(desk.start()) << desk.failure;
  WebDriver& wd = *desk.wd;
  auto got = wd.run(R"JS(
    const url = "velmora-asset://)JS" +
                    path + R"JS(";
    const read = (range) => fetch(url, range ? {headers: {Range: range}} : {}).then(async r =>
        ({status: r.status, range: r.headers.get("Content-Range"), text: await r.text()}));
    Promise.all([read(null), read("bytes=26-51"), read("bytes=299990-"), read("bytes=400000-")])
      .then(done, e => done(String(e)));
  )JS");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->is_array()) << got->dump();
  const auto& a = *got;
  EXPECT_EQ(a[0]["status"], 200);
  EXPECT_EQ(a[0]["text"].get<std::string>().size(), clip.size());
  EXPECT_EQ(a[1]["status"], 206);
  EXPECT_EQ(a[1]["range"], "bytes 26-51/300000");
  EXPECT_EQ(a[1]["text"], "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(a[2]["status"], 206);
  EXPECT_EQ(a[2]["text"], clip.substr(299990));
  EXPECT_EQ(a[3]["status"], 416);
  (void)wd.call("DELETE", "/session/" + wd.session + "/window", nullptr, std::chrono::seconds(20));
}

// Without a tray indicator (no session bus here) closing the window to the
// tray would strand it: it stays on screen, minimised where a window
// manager can.
TEST(DesktopTest, CloseWithoutATrayIndicatorLeavesTheWindowReachable) {
  if (auto missing = missing_desktop_tool()) GTEST_SKIP() << *missing << " is not installed";
  TempHome home;
  install_backend_stand_in();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  DesktopSession desk;
  ASSERT_TRUE(desk.start()) << desk.failure;
  WebDriver& wd = *desk.wd;
  auto before = wd.run("done(document.visibilityState);");
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, "visible");
  // The page asks to close its window: a close request of main.
  ASSERT_TRUE(wd.run("window.close(); setTimeout(() => done(true), 1500);"));
  auto after = wd.run("done(document.visibilityState);");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "visible") << "the window was hidden with nothing to bring it back";
}

}  // namespace
}  // namespace velmora::test
