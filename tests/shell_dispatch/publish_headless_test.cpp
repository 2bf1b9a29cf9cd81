// Publishing and the backend's event stream through `velmora --headless`:
// commands in, publish:* and sse:event lines out.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "shell_server/harness.hpp"
#include "support/child.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

// The shell's output lines, read as they are needed.
struct ShellLines {
  // Only a reference: the child must outlive this object.
  Child& shell;
  // Keeps each line read, in order, so that later checks can look back at lines an earlier wait
  // passed over.
  std::vector<json> lines;
  // Reads lines until one matches (one read before counts); false on time-out.
  bool read_until(const std::function<bool(const json&)>& pred) {
    // Because earlier lines count, lines.back() is the match only if the line was newly read.
    // Callers that use it wait for something that cannot have arrived before.
    for (const auto& l : lines)
      if (pred(l)) return true;
    // The deadline is checked between lines, and a single read may itself wait 30 seconds, so the
    // whole wait can come close to 60.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
      auto line = shell.read_line(std::chrono::seconds(30));
      if (!line) return false;
      lines.push_back(json::parse(*line));
      if (pred(lines.back())) return true;
    }
    return false;
  }
  // Everything until the shell's output closes.
  void read_to_end() {
    std::string rest = shell.read_rest();
    for (std::size_t at = 0, nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(json::parse(rest.substr(at, nl - at)));
  }
  // Call this once a successful answer has been read: the line must carry a string `value`. For
  // start_publish that is the task id. Without a matching line the result is empty.
  std::string answer_value(int id) const {
    for (const auto& l : lines)
      if (l.value("id", -1) == id) return l["value"].get<std::string>();
    return {};
  }
  // The events that name `task`, in order.
  std::vector<std::string> names_for(const std::string& task) const {
    std::vector<std::string> names;
    // value() throws on anything but an object, hence the type check before it.
    for (const auto& l : lines)
      if (l.contains("event") && l["payload"].is_object() && l["payload"].value("taskId", "") == task)
        names.push_back(l["event"]);
    return names;
  }
};

auto is_event(const std::string& name) {
  // The name is captured by copy, since the predicate outlives the argument it was made from.
  return [name](const json& j) { return j.value("event", "") == name; };
}
auto answer(int id) {
  return [id](const json& j) { return j.value("id", -1) == id; };
}

// The extra braces around the account make postAccounts an array holding one object.
const json kPublishRequest = {{"headless", false}, {"syncDraft", false}, {"closeBrowser", true},
                              {"postAccounts", {{{"id", 1}, {"platName", "平台"}, {"settings", nullptr}}}}};

// The id doubles as contentId, so calls with different ids publish different content.
json start_publish_call(int id) {
  return {{"id", id},
          {"cmd", "start_publish"},
          {"args", {{"contentType", "article"}, {"contentId", id}, {"request", kPublishRequest}}}};
}

TEST(HeadlessPublish, StartAndCancelInEventsOut) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  // The first run must still be going when it is cancelled, so its stream sends one piece and then
  // holds.
  json hold = {{"pieces", {{{"text", "event: progress\ndata: {\"msg\":\"a\"}\n\n"}}}}, {"end", "hold"}};
  FakeScript script(json{
      {"steps", {{{"report", {{"login", true}, {"auth", "$auth"}, {"port", "$port"}}}}}},
      {"listen", {{{"pieces", {{{"text", "event: build\ndata: {\"n\":1}\n\n"}}}}, {"end", "hold"}}}},
      {"publish", {hold}}});
  Child shell(bin_path("velmora"), {"--headless"}, true);

  ShellLines out{shell, {}};
  auto& lines = out.lines;

  ASSERT_TRUE(out.read_until(is_event("sse:event")));
  // The data line arrives as parsed JSON, not as a string.
  EXPECT_EQ(lines.back()["payload"], (json{{"event_type", "build"}, {"data", {{"n", 1}}}}));

  // Waiting for each answer before sending the next command fixes the order: task 1 runs and task
  // 2 has to queue.
  for (int id : {1, 2}) {
    ASSERT_TRUE(shell.write_input(start_publish_call(id).dump() + "\n"));
    ASSERT_TRUE(out.read_until(answer(id)));
    ASSERT_TRUE(lines.back()["ok"].get<bool>()) << lines.back();
  }
  std::string first = out.answer_value(1);
  // Cancelling only after a first event ensures that the run has connected, which the expected
  // list below relies on.
  ASSERT_TRUE(out.read_until(is_event("publish:event")));
  ASSERT_TRUE(shell.write_input(json{{"id", 3}, {"cmd", "cancel_publish"}, {"args", {{"taskId", first}}}}.dump() + "\n"));
  std::string second = out.answer_value(2);
  // The second run can connect only once the cancelled one has given up its place. Input stays
  // open until then, because closing it ends the shell.
  ASSERT_TRUE(out.read_until([&](const json& j) {
    return j.value("event", "") == "publish:connected" && j["payload"].value("taskId", "") == second;
  }));
  shell.close_input();
  EXPECT_EQ(shell.wait(), 0);

  auto names_for = [&](const std::string& task) { return out.names_for(task); };
  // publish:event was read but is not listed, as its payload has no matching top-level taskId. The
  // second list ends at publish:connected because no output is read after that line.
  EXPECT_EQ(names_for(first), (std::vector<std::string>{"publish:task-created", "publish:connected", "publish:cancelled"}));
  EXPECT_EQ(names_for(second), (std::vector<std::string>{"publish:task-created", "publish:queued",
                                                         "publish:queue-started", "publish:connected"}));
}

// Every way the shell ends closes the publish queue before a service stops:
// the waiting runs are cancelled in queue order, the running one silently,
// and nothing starts against the stopped backend.
TEST(HeadlessPublish, ExitCancelsTheQueueBeforeTheServicesStop) {
  struct Case {
    const char* name;
    std::function<void(Child&)> end;
  };
  const std::vector<Case> cases = {
      {"end of input", [](Child& c) { c.close_input(); }},
      {"SIGTERM", [](Child& c) { c.signal(SIGTERM); }},
      {"SIGINT", [](Child& c) { c.signal(SIGINT); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    install_fake_backend();
    pin_kb_port(home);
    json hold = {{"pieces", {{{"text", "event: progress\ndata: {\"msg\":\"a\"}\n\n"}}}}, {"end", "hold"}};
    FakeScript script(json{{"steps", {{{"report", {{"login", true}, {"auth", "$auth"}, {"port", "$port"}}}}}},
                           {"publish", {hold}},
                           {"publish_after", hold}});
    Child shell(bin_path("velmora"), {"--headless"}, true);
    ShellLines out{shell, {}};
    // A numeric port shows that the backend is up before anything is published to it.
    ASSERT_TRUE(out.read_until([](const json& j) {
      return j.value("event", "") == "daemon:state-changed" && j["payload"].value("port", json()).is_number();
    }));
    // The first run holds its stream open, so 2 and 3 are left waiting in the queue.
    for (int id : {1, 2, 3}) {
      ASSERT_TRUE(shell.write_input(start_publish_call(id).dump() + "\n"));
      ASSERT_TRUE(out.read_until(answer(id)));
      ASSERT_TRUE(out.lines.back()["ok"].get<bool>()) << out.lines.back();
    }
    ASSERT_TRUE(out.read_until(is_event("publish:event")));
    c.end(shell);
    // Draining the output before wait() keeps the child from blocking on a full pipe while it
    // shuts down.
    out.read_to_end();
    EXPECT_EQ(shell.wait(), 0);

    std::vector<std::string> cancelled, started, errors;
    for (const auto& l : out.lines) {
      std::string name = l.value("event", "");
      if (name == "publish:cancelled") cancelled.push_back(l["payload"]["taskId"]);
      if (name == "publish:queue-started") started.push_back(l["payload"]["taskId"]);
      if (name == "publish:error") errors.push_back(l["payload"].dump());
    }
    // The exact comparison checks the order, 2 before 3, and also that run 1 is not reported as
    // cancelled.
    EXPECT_EQ(cancelled, (std::vector<std::string>{out.answer_value(2), out.answer_value(3)}));
    // An entry here would mean that ending run 1 had let a waiting run start.
    EXPECT_TRUE(started.empty());
    // The message is evaluated only when the check fails, and then front() has an element.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(out.names_for(out.answer_value(1)),
              (std::vector<std::string>{"publish:task-created", "publish:connected"}));
  }
}

}  // namespace
}  // namespace velmora::test
