// Publishing and the backend's event stream through `velmora --headless`:
// commands in, publish:* and sse:event lines out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell_server/harness.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

TEST(HeadlessPublish, StartAndCancelInEventsOut) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  json hold = {{"pieces", {{{"text", "event: progress\ndata: {\"msg\":\"a\"}\n\n"}}}}, {"end", "hold"}};
  FakeScript script(json{
      {"steps", {{{"report", {{"login", true}, {"auth", "$auth"}, {"port", "$port"}}}}}},
      {"listen", {{{"pieces", {{{"text", "event: build\ndata: {\"n\":1}\n\n"}}}}, {"end", "hold"}}}},
      {"publish", {hold}}});
  Child shell(bin_path("velmora"), {"--headless"}, true);

  std::vector<json> lines;
  // Reads lines until one matches (one read before counts); false on time-out.
  auto read_until = [&](const std::function<bool(const json&)>& pred) {
    for (const auto& l : lines)
      if (pred(l)) return true;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
      auto line = shell.read_line(std::chrono::seconds(30));
      if (!line) return false;
      lines.push_back(json::parse(*line));
      if (pred(lines.back())) return true;
    }
    return false;
  };
  auto is_event = [](const std::string& name) { return [name](const json& j) { return j.value("event", "") == name; }; };
  auto answer = [](int id) { return [id](const json& j) { return j.value("id", -1) == id; }; };

  ASSERT_TRUE(read_until(is_event("sse:event")));
  EXPECT_EQ(lines.back()["payload"], (json{{"event_type", "build"}, {"data", {{"n", 1}}}}));

  json request = {{"headless", false}, {"syncDraft", false}, {"closeBrowser", true},
                  {"postAccounts", {{{"id", 1}, {"platName", "平台"}, {"settings", nullptr}}}}};
  for (int id : {1, 2}) {
    json call = {{"id", id}, {"cmd", "start_publish"}, {"args", {{"contentType", "article"}, {"contentId", id}, {"request", request}}}};
    ASSERT_TRUE(shell.write_input(call.dump() + "\n"));
    ASSERT_TRUE(read_until(answer(id)));
    ASSERT_TRUE(lines.back()["ok"].get<bool>()) << lines.back();
  }
  std::string first = [&] {
    for (const auto& l : lines)
      if (l.value("id", -1) == 1) return l["value"].get<std::string>();
    return std::string();
  }();
  ASSERT_TRUE(read_until(is_event("publish:event")));
  ASSERT_TRUE(shell.write_input(json{{"id", 3}, {"cmd", "cancel_publish"}, {"args", {{"taskId", first}}}}.dump() + "\n"));
  std::string second;
  for (const auto& l : lines)
    if (l.value("id", -1) == 2) second = l["value"];
  ASSERT_TRUE(read_until([&](const json& j) {
    return j.value("event", "") == "publish:connected" && j["payload"].value("taskId", "") == second;
  }));
  shell.close_input();
  EXPECT_EQ(shell.wait(), 0);

  auto names_for = [&](const std::string& task) {
    std::vector<std::string> names;
    for (const auto& l : lines)
      if (l.contains("event") && l["payload"].is_object() && l["payload"].value("taskId", "") == task)
        names.push_back(l["event"]);
    return names;
  };
  EXPECT_EQ(names_for(first), (std::vector<std::string>{"publish:task-created", "publish:connected", "publish:cancelled"}));
  EXPECT_EQ(names_for(second), (std::vector<std::string>{"publish:task-created", "publish:queued",
                                                         "publish:queue-started", "publish:connected"}));
}

}  // namespace
}  // namespace velmora::test
