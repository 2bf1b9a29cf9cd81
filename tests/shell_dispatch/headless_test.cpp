// `velmora --headless` driven over its standard input and output.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include <map>

#include <filesystem>

#include "shell_server/harness.hpp"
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
    } else if (others) {
      others->push_back(line);
    }
  }
  EXPECT_EQ(start, out.size()) << "unterminated output line";
  return by_id;
}

TEST(Headless, JsonLinesInAndOut) {
  TempHome home;
  Child shell(bin_path("velmora"), {"--headless"}, true);
  ASSERT_TRUE(shell.write_input(
      R"({"id":1,"cmd":"get_system_info","args":{"ignored":true}})"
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
      R"({"id":7,"cmd":"get_system_info"})"));  // last line without a line feed
  shell.close_input();
  std::string out = shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
  std::vector<nlohmann::json> others;
  auto a = answers_by_id(out, &others);
  ASSERT_EQ(a.size(), 7u) << out;
  EXPECT_TRUE(a[1]["ok"].get<bool>());
  EXPECT_EQ(a[1]["value"]["arch"], "x86_64");
  EXPECT_FALSE(a[2]["ok"].get<bool>());
  EXPECT_EQ(a[2]["error"], "invalid args `kbId` for command `kb_search`: command kb_search missing required key kbId");
  EXPECT_EQ(a[3]["error"], "command kb_search  not found");
  // Raw bytes reach a command without arguments as an empty call.
  EXPECT_TRUE(a[4]["ok"].get<bool>()) << a[4];
  EXPECT_NE(a[5]["error"].get<std::string>().find("raw bytes"), std::string::npos);
  // The page's arguments are a JSON value: a repeated key keeps the last.
  EXPECT_EQ(a[6]["error"], "invalid args `payload` for command `kb_search`: command kb_search missing required key payload");
  EXPECT_TRUE(a[7]["ok"].get<bool>());
  ASSERT_EQ(others.size(), 1u);  // the line that is not JSON
  EXPECT_TRUE(others[0]["id"].is_null());
  EXPECT_FALSE(others[0]["ok"].get<bool>());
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

  ASSERT_TRUE(shell.write_input(R"({"id":1,"cmd":"get_daemon_status"})" "\n"));
  shell.close_input();
  auto answers = answers_by_id(shell.read_rest());
  EXPECT_EQ(shell.wait(), 0);
  ASSERT_EQ(answers.count(1), 1u);
  EXPECT_EQ(answers[1]["value"]["status"], "running");
  for (pid_t pid : service_pids(home)) EXPECT_TRUE(process_gone(pid)) << "left running: " << pid;
}

}  // namespace
}  // namespace velmora::test
