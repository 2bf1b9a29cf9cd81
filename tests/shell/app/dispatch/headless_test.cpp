// `velmora --headless` driven over its standard input and output.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include <filesystem>

#include "shell/sidecars/harness.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

std::map<int, nlohmann::json> answers_by_id(const std::string& out, std::vector<nlohmann::json>* others = nullptr) {
  std::map<int, nlohmann::json> by_id;
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    auto line = nlohmann::json::parse(out.substr(start, nl - start));  // every line is one JSON object
    start = nl + 1;
    if (line.contains("id") && line["id"].is_number()) {
      EXPECT_EQ(by_id.count(line["id"].get<int>()), 0u) << "answered twice: " << line.dump();
      by_id[line["id"].get<int>()] = line;
    } else if (others && line.contains("id")) {
      others->push_back(line);
    }
  }
  EXPECT_EQ(start, out.size()) << "unterminated output line";
  return by_id;
}

TEST(Headless, JsonLinesInAndOut) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  Child shell(bin_path("velmora"), {"--headless"}, true);
  ASSERT_TRUE(shell.write_input(R"({"id":1,"cmd":"get_system_info","args":{"ignored":true}})"
                                "\n"
                                R"({"id":2,"cmd":"kb_search","args":{"payload":{}}})"
                                "\n"
                                R"({"id":3,"cmd":"kb_search "})"
                                "\n"
                                R"({"id":4,"cmd":"get_daemon_status","raw":"AAEC"})"
                                "\n"
                                R"({"id":5,"cmd":"kb_search","raw":"AAEC"})"
                                "\n"
                                "{\"id\":6,\"cmd\":\"kb_search\",\"args\":{\"kbId\":1,\"kbId\":\"k2\"}}\n"
                                "not json\n"
                                "\n"
                                // Invalid lines answer with the id they carry.
                                R"({"id":8,"cmd":5})"
                                "\n"
                                R"({"id":9,"cmd":"get_system_info"} trailing)"
                                "\n"
                                R"({"id":10,"id":11,"cmd":"get_system_info"})"
                                "\n"
                                R"({"cmd":"x","id":12,"args":{"id":13}} )"
                                "\n"
                                R"({"args":{"id":14},"id":[15]})"
                                "\n"
                                R"({"id":16,"cmd":)"
                                "\n"
                                R"({"id":7,"cmd":"get_system_info"})"));  // last line without a line feed
  shell.close_input();
  std::string out = shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
  std::vector<nlohmann::json> others;
  auto a = answers_by_id(out, &others);
  ASSERT_EQ(a.size(), 12u) << out;
  for (int id : {8, 9, 10, 16})
    EXPECT_EQ(a[id]["error"].get<std::string>().rfind("invalid input line: ", 0), 0u) << a[id];
  EXPECT_EQ(a[12]["error"], "command x not found");  // a valid line; `args` may hold an id of its own
  EXPECT_TRUE(a[1]["ok"].get<bool>());
  EXPECT_EQ(a[1]["value"]["arch"], "x86_64");
  EXPECT_FALSE(a[2]["ok"].get<bool>());
  EXPECT_EQ(a[2]["error"], "invalid args `kbId` for command `kb_search`: command kb_search missing required key kbId");
  EXPECT_EQ(a[3]["error"], "command kb_search  not found");
  // Raw bytes reach a command without arguments as an empty call.
  EXPECT_TRUE(a[4]["ok"].get<bool>()) << a[4];
  EXPECT_NE(a[5]["error"].get<std::string>().find("raw bytes"), std::string::npos);
  // The page's arguments are a JSON value: a repeated key keeps the last.
  EXPECT_EQ(a[6]["error"],
            "invalid args `payload` for command `kb_search`: command kb_search missing required key payload");
  EXPECT_TRUE(a[7]["ok"].get<bool>());
  // The line that is not JSON and the one whose id is not a scalar.
  ASSERT_EQ(others.size(), 2u) << out;
  for (const auto& o : others) {
    EXPECT_TRUE(o["id"].is_null());
    EXPECT_FALSE(o["ok"].get<bool>());
  }
}

// Without --headless the desktop host needs a display: with none it fails
// cleanly, writing nothing on standard output.
TEST(Headless, WithoutTheFlagAndWithoutADisplayTheDesktopFailsCleanly) {
  TempHome home;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Child shell(bin_path("velmora"));
  EXPECT_EQ(shell.read_rest(), "");
  EXPECT_NE(shell.wait(), 0);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// Services started for `home`: processes of ours whose HOME is that directory.
std::vector<pid_t> service_pids(const TempHome& home) {
  std::vector<pid_t> out;
  const std::string want = "HOME=" + home.path();
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", ec).filename().string();
    if (ec || !(exe.starts_with("velmora_kb") || exe.starts_with("velmora_server"))) continue;
    std::string env = read_text((e.path() / "environ").string());
    for (std::size_t p = 0; p < env.size(); p = env.find('\0', p) + 1) {
      if (env.compare(p, want.size() + 1, want + '\0') == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      if (env.find('\0', p) == std::string::npos) break;
    }
  }
  return out;
}

// The headless shell starts up as the desktop does: both services come up,
// their state reaches the output as events, and the end of input stops them.
TEST(Headless, StartsBothServicesAndStopsThemAtTheEndOfInput) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  nlohmann::json report = {{"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}}}};
  FakeScript script(nlohmann::json{{"steps", nlohmann::json::array({report})}});
  Child shell(bin_path("velmora"), {"--headless"}, true);

  bool backend_up = false, kb_up = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(backend_up && kb_up) && std::chrono::steady_clock::now() < deadline;) {
    auto line = shell.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no state events";
    auto j = nlohmann::json::parse(*line);
    if (j.value("event", "") == "daemon:state-changed" && j["payload"]["port"].is_number()) backend_up = true;
    if (j.value("event", "") == "kb:state-changed" && j["payload"]["port"].is_number()) kb_up = true;
  }
  ASSERT_TRUE(backend_up && kb_up);
  EXPECT_EQ(service_pids(home).size(), 2u);

  ASSERT_TRUE(shell.write_input(R"({"id":1,"cmd":"get_daemon_status"})"
                                "\n"));
  shell.close_input();
  auto answers = answers_by_id(shell.read_rest());
  EXPECT_EQ(shell.wait(), 0);
  ASSERT_EQ(answers.count(1), 1u);
  EXPECT_EQ(answers[1]["value"]["status"], "running");
  for (pid_t pid : service_pids(home)) EXPECT_TRUE(process_gone(pid)) << "left running: " << pid;
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// The output's event lines named `name`.
std::vector<nlohmann::json> events_named(const std::string& out, const std::string& name) {
  std::vector<nlohmann::json> found;
  std::size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    auto line = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
    start = nl + 1;
    if (line.is_object() && line.value("event", "") == name) found.push_back(line["payload"]);
  }
  return found;
}

// Reads events until both services have reported their port.
bool wait_until_both_up(Child& shell) {
  bool backend_up = false, kb_up = false;
  while (!(backend_up && kb_up)) {
    auto line = shell.read_line(std::chrono::seconds(30));
    if (!line) return false;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.value("event", "") == "daemon:state-changed" && j["payload"]["port"].is_number()) backend_up = true;
    if (j.value("event", "") == "kb:state-changed" && j["payload"]["port"].is_number()) kb_up = true;
  }
  return true;
}

// Input that ends at once, while the start-up tasks still launch: every run
// ends in order, and no service is left behind.
TEST(Headless, ExitWhileTheServicesStillStartEndsCleanlyEveryTime) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  // The backend notes its start and its graceful end.
  std::string lifecycle = home.path() + "/lifecycle.txt";
  FakeScript script(nlohmann::json{{"lifecycle", lifecycle}});
  for (int run = 0; run < 20; ++run) {
    Child shell(bin_path("velmora"), {"--headless"}, true);
    shell.close_input();
    (void)shell.read_rest();
    EXPECT_EQ(shell.wait(), 0) << "run " << run;
    EXPECT_TRUE(service_pids(home).empty()) << "run " << run;
  }
  // Every backend that was started was stopped in order, none killed by
  // the shell's end.
  std::map<std::string, int> seen;
  std::istringstream in(read_text(lifecycle));
  for (std::string what, pid; in >> what >> pid;) seen[pid] += what == "started" ? 1 : 10;
  for (const auto& [pid, marks] : seen) EXPECT_EQ(marks, 11) << "backend " << pid << " was not stopped in order";
}

// A second shell on the same home starts nothing and kills nothing.
TEST(Headless, ASecondShellOnTheSameHomeLeavesTheFirstOnesServices) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  Child first(bin_path("velmora"), {"--headless"}, true);
  ASSERT_TRUE(wait_until_both_up(first));
  auto before = service_pids(home);
  ASSERT_EQ(before.size(), 2u);

  Child second(bin_path("velmora"), {"--headless"}, true);
  ASSERT_TRUE(second.write_input(R"({"id":1,"cmd":"get_daemon_status"})"
                                 "\n"));
  second.close_input();
  EXPECT_EQ(second.read_rest(), "");
  auto code = second.wait();
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_EQ(service_pids(home), before);
  for (pid_t pid : before) EXPECT_FALSE(process_gone(pid));

  first.close_input();
  (void)first.read_rest();
  EXPECT_EQ(first.wait(), 0);
}

// A fatal report line: its box is written out and dismissed, the fatal event
// follows and the shell ends with exit code 1.
TEST(Headless, AFatalBackendLineShowsItsBoxAndEndsWithCodeOne) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  FakeScript script(nlohmann::json{{"steps", {{{"report", {{"code", -1}, {"msg", "boom"}}}}}}});
  Child shell(bin_path("velmora"), {"--headless"}, true);
  std::string out = shell.read_rest();
  EXPECT_EQ(shell.wait(), 1);
  auto boxes = events_named(out, "message-box");
  ASSERT_EQ(boxes.size(), 1u) << out;
  EXPECT_EQ(boxes[0], (nlohmann::json{{"title", "服务启动失败"}, {"text", "boom"}}));
  auto fatal = events_named(out, "daemon:fatal-error");
  ASSERT_EQ(fatal.size(), 1u) << out;
  EXPECT_EQ(fatal[0]["message"], "boom");
  EXPECT_TRUE(service_pids(home).empty());
}

// Without the backend program the box is answered and the shell ends with 1.
TEST(Headless, AMissingBackendEndsWithCodeOneAfterItsBox) {
  TempHome home;
  Child shell(bin_path("velmora"), {"--headless"}, true);
  std::string out = shell.read_rest();
  EXPECT_EQ(shell.wait(), 1);
  auto boxes = events_named(out, "message-box");
  ASSERT_EQ(boxes.size(), 1u) << out;
  EXPECT_EQ(boxes[0]["title"], "Velmora 启动失败");
}

TEST(Headless, ConsoleSignalsRunTheOrderlyExit) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempHome home;
    install_fake_backend();
    pin_kb_port(home);
    Child shell(bin_path("velmora"), {"--headless"}, true);
    ASSERT_TRUE(wait_until_both_up(shell)) << sig;
    auto services = service_pids(home);
    shell.signal(sig);
    (void)shell.read_rest();
    EXPECT_EQ(shell.wait(), 0) << sig;
    for (pid_t pid : services) EXPECT_TRUE(process_gone(pid)) << "signal " << sig << " left " << pid;
  }
}

// An input line over the limit is dropped; the next line is answered.
TEST(Headless, AnOverlongInputLineIsDroppedAndTheNextIsAnswered) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  Child shell(bin_path("velmora"), {"--headless"}, true);
  std::string chunk(1 << 20, ' ');
  chunk.front() = '{';
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(shell.write_input(chunk));
  ASSERT_TRUE(
      shell.write_input("\n"
                        R"({"id":1,"cmd":"get_system_info"})"
                        "\n"));
  shell.close_input();
  std::vector<nlohmann::json> others;
  auto a = answers_by_id(shell.read_rest(), &others);
  EXPECT_EQ(shell.wait(), 0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[1]["ok"].get<bool>());
  // The dropped line was never read as an invocation: it gets no answer.
  EXPECT_TRUE(others.empty()) << others.front().dump().substr(0, 200);
}

// Answers larger than the pipe holds are written across several partial
// writes: each still arrives whole, on a line of its own, with the pieces in
// order, while other answers are written beside it.
TEST(Headless, AnswersLargerThanThePipeArriveWholeAndApart) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  // Numbered lines, so that a piece out of place or written twice changes
  // the text.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + std::string(300, 'x') + "\n";
  write_text(home.path() + "/big.txt", big);
  write_text(home.path() + "/small.txt", "short");
  auto read_line = [&](int id, const std::string& name) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"read_text_file_utf8","args":{"path":)" +
           nlohmann::json(home.path() + "/" + name).dump() + "}}\n";
  };
  Child shell(bin_path("velmora"), {"--headless"}, true);
  ASSERT_TRUE(shell.write_input(read_line(1, "big.txt") + read_line(2, "small.txt") + read_line(3, "big.txt") +
                                R"({"id":4,"cmd":"get_system_info"})"
                                "\n"));
  shell.close_input();
  std::string out = shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
  auto a = answers_by_id(out);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[1]["value"], big);
  EXPECT_EQ(a[2]["value"], "short");
  EXPECT_EQ(a[3]["value"], big);
  EXPECT_TRUE(a[4]["ok"].get<bool>());
}

}  // namespace
}  // namespace velmora::test
