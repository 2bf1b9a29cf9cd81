#pragma once
// A headless shell with its dispatcher, the backend stand-in started through
// the shell's supervision from the temporary ~/.Velmora/bin, and what the
// stand-in recorded: its requests and the opening and closing of its streams.
#include <time.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "harness.hpp"
#include "shell/app/dispatcher.hpp"
#include "shell/sidecars/sse_listener.hpp"

namespace velmora::test {

inline long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline std::vector<nlohmann::json> json_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  // Starts the stand-in with `extra` merged into its script; `login` is the
  // sign-in state of its report line.
  void start_backend(nlohmann::json extra = nlohmann::json::object(), bool login = false) {
    nlohmann::json script = {
        {"token", token},
        {"record", record_path()},
        {"streams", streams_path()},
        {"steps", {{{"report", {{"login", login}, {"auth", "$auth"}, {"port", "$port"}, {"version", "v2.3.11"}}}}}}};
    script.update(extra);
    script_ = std::make_unique<FakeScript>(script);
    install_fake_backend();
    shell::install_sse_listener_hook();
    auto path = shell::ensure_sidecars(sh.app, shell::kBackend);
    ASSERT_TRUE(path) << path.error();
    shell::start_backend(sh.app, *path);
    ASSERT_TRUE(sh.wait_event("daemon:state-changed", [](const nlohmann::json& j) { return j["port"].is_number(); }));
  }

  void SetUp() override {
    sh.app.set_invoke_handler([this](shell::platform::Invocation& inv) { return shell::invoke_dispatch(sh.app, inv); });
  }

  // Stops what the streams use before the shell goes: publishing closed, the
  // listener cancelled, every stream task ended.
  void TearDown() override {
    (void)sh.state().publishes.close();
    if (auto t = sh.state().sse_listener.take()) t->cancel();
    EXPECT_TRUE(Shell::eventually([&] { return sh.state().stream_tasks.load() == 0; }, std::chrono::seconds(20)));
    shell::backend_hooks().start_sse_listener = nullptr;
  }

  std::pair<bool, nlohmann::json> invoke(const std::string& cmd, nlohmann::json args) {
    shell::platform::InvokePayload p;
    p.json = std::move(args);
    auto [ok, text] = sh.app.invoke_and_wait(cmd, std::move(p));
    return {ok, nlohmann::json::parse(text)};
  }

  static nlohmann::json request_body(int accounts = 1) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < accounts; ++i)
      list.push_back({{"id", i + 1}, {"platName", "平台" + std::to_string(i + 1)}, {"settings", nullptr}});
    return {{"headless", true}, {"syncDraft", false}, {"closeBrowser", true}, {"postAccounts", list}};
  }

  // start_publish for content `id`; returns the task id (fails the test otherwise).
  std::string publish(std::int64_t id = 1, const std::string& type = "article") {
    auto [ok, v] = invoke("start_publish", {{"contentType", type}, {"contentId", id}, {"request", request_body()}});
    EXPECT_TRUE(ok) << v.dump();
    return ok ? v.get<std::string>() : std::string();
  }

  // The events named `name` whose taskId is `task` (any when empty).
  std::vector<nlohmann::json> events(const std::string& name, const std::string& task = {}) {
    std::vector<nlohmann::json> out;
    for (const auto& [n, payload] : sh.events())
      if (n == name && (task.empty() || payload.value("taskId", "") == task)) out.push_back(payload);
    return out;
  }
  std::vector<std::string> names_for(const std::string& task) {
    std::vector<std::string> out;
    for (const auto& [n, payload] : sh.events())
      if (payload.is_object() && payload.value("taskId", "") == task) out.push_back(n);
    return out;
  }
  bool wait_for(const std::string& name, const std::string& task, std::size_t count = 1,
                std::chrono::seconds limit = std::chrono::seconds(20)) {
    return Shell::eventually([&] { return events(name, task).size() >= count; }, limit);
  }

  // The stand-in's requests to `path_prefix`, and its stream records of `kind`.
  std::vector<nlohmann::json> requests(const std::string& path_prefix) {
    std::vector<nlohmann::json> out;
    for (auto& r : json_lines(record_path()))
      if (r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
    return out;
  }
  std::vector<nlohmann::json> streams(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& r : json_lines(streams_path()))
      if (r["stream"] == kind) out.push_back(r);
    return out;
  }
  std::string record_path() const { return home.path() + "/requests.jsonl"; }
  std::string streams_path() const { return home.path() + "/streams.jsonl"; }

  pid_t backend_pid() {
    return sh.state().backend_process.with([](auto& p) { return p ? p->process.pid() : -1; });
  }

  const std::string token = "tok-streams";
  TempHome home;
  std::unique_ptr<FakeScript> script_;
  Shell sh;
};

}  // namespace velmora::test
