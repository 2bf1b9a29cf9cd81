// The dispatcher on the headless backend: exact names, argument decoding,
// one answer per invocation, the in-place command.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/app/dispatcher.hpp"
#include "shell/commands/system_info.hpp"
#include "shell/platform/headless.hpp"
#include "support/temp_home.hpp"

namespace velmora::shell {
namespace {

using platform::HeadlessApp;
using platform::InvokePayload;

// Pushes invocations through a headless app to check command lookup, argument decoding and reply
// delivery, then tests the backend on its own. The fixture runs the app's loop on a second thread
// and hands each invocation to invoke_dispatch, while the test body plays the page: it sends JSON
// or raw bytes and waits for a success flag with its text. State and handler must be in place
// before the loop starts, and the loop must have ended before the app is destroyed. Tests that
// need no running loop, or their own, do without the fixture.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<AppState>());
    app.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app, inv); });
    loop = std::thread([this] { app.run(nullptr); });
  }
  void TearDown() override {
    // exit makes run return so that join can finish; a std::thread destroyed while still joinable
    // would terminate the whole test program.
    app.exit(0);
    loop.join();
  }
  std::pair<bool, std::string> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    InvokePayload p;
    p.json = std::move(args);
    return app.invoke_and_wait(cmd, std::move(p));
  }
  std::pair<bool, std::string> call_raw(const std::string& cmd) {
    InvokePayload p;
    p.is_raw = true;
    // The explicit length keeps the leading zero byte; built from the literal alone, the string
    // would end there and be empty.
    p.raw = std::string("\x00\x01\x02", 3);
    return app.invoke_and_wait(cmd, std::move(p));
  }
  // Declared before app, so it is created first and destroyed last: the app never outlives its
  // home.
  test::TempHome home;
  HeadlessApp app;
  std::thread loop;
};

TEST(CommandTable, ExactlyTheCommandsOfThePage) {
  const auto& t = command_table();
  std::set<std::string_view> names;
  for (const auto& e : t) {
    EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
    EXPECT_GE(e.name.size(), 9u) << e.name;
    EXPECT_LE(e.name.size(), 28u) << e.name;
    // Compares addresses: the lookup has to return this very row of the table, not an equal one.
    EXPECT_EQ(find_command(e.name), &e);
    EXPECT_EQ(e.in_place, e.name == "get_system_info") << e.name;
  }
  EXPECT_EQ(t.size(), 159u);
  // A few rows with their keys in parameter order.
  EXPECT_EQ(find_command("kb_set_feed_enabled")->keys, (std::vector<std::string_view>{"kbId", "feedId", "enabled"}));
  EXPECT_EQ(find_command("update_fingerprint_template")->keys.size(), 15u);
  EXPECT_EQ(find_command("get_publish_records")->keys,
            (std::vector<std::string_view>{"status", "recordType", "size", "current"}));
}

TEST_F(Dispatch, NamesMatchExactly) {
  for (std::string name : {"KB_SEARCH", "kb_search ", "kb_sear", "Kb_search", " kb_search", "kb_search\n", "", "x"}) {
    // kbId is a number, which kb_search refuses, so a name matched too loosely would show up as an
    // argument error instead of "not found".
    auto [ok, text] = call(name, {{"kbId", 1}, {"payload", {}}});
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(text, json::quote("command " + name + " not found"));
  }
}

TEST_F(Dispatch, ArgumentFailures) {
  struct C {
    const char* cmd;
    nlohmann::json args;
    const char* text;
  };
  // The cases pin the decoding order. With kbId 1 and no payload both arguments are bad, yet only
  // the type error of kbId comes back; a string kbId lets decoding go on to the missing payload.
  const C cases[] = {
      {"kb_search",
       {{"payload", 1}},
       "invalid args `kbId` for command `kb_search`: command kb_search missing required key kbId"},
      {"kb_search",
       {{"kbId", "k"}},
       "invalid args `payload` for command `kb_search`: command kb_search missing required key payload"},
      {"kb_search",
       {{"kbId", 1}},
       "invalid args `kbId` for command `kb_search`: invalid type: integer `1`, expected a string"},
      // The first failing argument is the one reported.
      {"kb_get_feed", nlohmann::json::object(),
       "invalid args `kbId` for command `kb_get_feed`: command kb_get_feed missing required key kbId"},
  };
  for (const auto& c : cases) {
    auto [ok, text] = call(c.cmd, c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, json::quote(c.text)) << c.cmd;
  }
  auto [ok, text] = call_raw("kb_search");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, json::quote("invalid args `kbId` for command `kb_search`: command kb_search expected a value for "
                              "key kbId but the call carried raw bytes"));
}

TEST_F(Dispatch, CommandsNotBuiltSaySo) {
  // Not tied to a command of the table: any of them may be built meanwhile.
  CommandEntry e = pending("not_built_command", {"a"});
  // Calls the entry's own function, since its name is not looked up in the table. The result is
  // returned right after run, so the reply has to arrive before run does.
  auto run = [&](platform::InvokePayload p) {
    std::pair<bool, std::string> out;
    platform::Reply reply([&](bool ok, std::string text) { out = {ok, std::move(text)}; });
    CommandEnv env{app.state<AppState>(), app, e.name, "main"};
    e.run(e, env, p, reply);
    return out;
  };
  platform::InvokePayload p;
  p.json = {{"a", {{"q", "x"}}}, {"extra", true}};
  EXPECT_EQ(run(p), (std::pair<bool, std::string>{false, json::quote(not_built_text("not_built_command"))}));
  // Keys are checked even for a command that is not built: without `a` the argument error comes
  // before the not-built text.
  p.json = nlohmann::json::object();
  EXPECT_EQ(run(p).second, json::quote("invalid args `a` for command `not_built_command`: command not_built_command "
                                       "missing required key a"));
  CommandEntry none = pending("no_keys_command", {});
  platform::InvokePayload raw;
  raw.is_raw = true;
  std::pair<bool, std::string> out;
  platform::Reply reply([&](bool ok, std::string text) { out = {ok, std::move(text)}; });
  CommandEnv env{app.state<AppState>(), app, none.name, "main"};
  none.run(none, env, raw, reply);
  EXPECT_EQ(out.second, json::quote(not_built_text("no_keys_command"))) << "no page arguments: raw bytes are fine";
  // No page arguments: a raw payload reaches the body.
  auto [ok2, text2] = call_raw("get_dashboard");
  EXPECT_FALSE(ok2);
  // The body's own complaint that the server process is not started, not a decoding error, which
  // shows the raw payload got through.
  EXPECT_EQ(text2, json::quote("velmora_server进程未启动，请按下方提示操作"));
}

TEST_F(Dispatch, EveryCommandAnswersOnce) {
  // Each command, with a member for each of its keys, gets exactly one
  // answer: all are invoked at once, a missing answer fails at the deadline
  // instead of hanging, and answers are counted per command after the last.
  const auto& table = command_table();
  // Guards answers and total, as replies may run on a thread other than the test's.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> answers;
  int total = 0;
  for (const auto& e : table) {
    platform::Invocation inv;
    inv.command = std::string(e.name);
    inv.window = "main";
    // Each key is present but null. Success or failure does not matter here: the reply ignores its
    // flag and only wants some text.
    for (auto k : e.keys) inv.payload.json[std::string(k)] = nullptr;
    // The name is copied into the callback because inv is moved away below.
    inv.reply = platform::Reply([&, name = inv.command](bool, std::string text) {
      std::lock_guard<std::mutex> g(mu);
      EXPECT_FALSE(text.empty()) << name;
      ++answers[name];
      ++total;
      cv.notify_all();
    });
    app.invoke(std::move(inv));
  }
  std::unique_lock<std::mutex> l(mu);
  // Tests for at least the table's size, so an early duplicate cannot keep the wait from ending;
  // the exact counts are checked afterwards.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return total >= static_cast<int>(table.size()); }));
  // Released during the pause, or a late reply would block on mu and go uncounted.
  l.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a late second answer
  l.lock();
  // A command that never answered reads as 0 here, a second answer as 2.
  for (const auto& e : table) EXPECT_EQ(answers[std::string(e.name)], 1) << e.name;
  EXPECT_EQ(total, static_cast<int>(table.size()));
}

TEST_F(Dispatch, SystemInfoInPlace) {
  // Answered before invoke_dispatch returns, on the delivering thread.
  AppState st;
  bool answered = false;
  std::string value;
  platform::Invocation inv;
  inv.command = "get_system_info";
  inv.payload.is_raw = true;
  inv.reply = platform::Reply([&](bool ok, std::string text) {
    answered = ok;
    value = std::move(text);
  });
  // The loop of this app is never run, so an answer left for it would never come and answered
  // would stay false.
  HeadlessApp local;
  local.manage(std::make_shared<AppState>());
  ASSERT_TRUE(invoke_dispatch(local, inv));
  ASSERT_TRUE(answered);
  // ordered_json keeps the members in the order of the text; plain json would sort them and hide a
  // changed order.
  auto obj = nlohmann::ordered_json::parse(value);
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os_name", "os_version", "hostname", "arch", "cpu_count"}));
  EXPECT_TRUE(obj["cpu_count"].is_number_unsigned());
  EXPECT_GE(obj["cpu_count"].get<int>(), 1);
}

TEST(SystemInfoParts, VersionText) {
  EXPECT_EQ(format_os_version("12", "6.1.0-18-amd64"), "12 (6.1.0-18-amd64)");
  EXPECT_EQ(format_os_version("0", ""), "0 ()");
  // Both keys are present and VERSION_ID supplies the result, without its quotes; the next case
  // has only VERSION, in single quotes, and falls back to it.
  EXPECT_EQ(os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n"), "12");
  EXPECT_EQ(os_release_version("VERSION='rolling'\n"), "rolling");
  EXPECT_EQ(os_release_version("garbage"), "");
}

TEST(HeadlessBackend, WindowsEventsBoxesAndExit) {
  test::TempHome home;
  HeadlessApp app;
  std::vector<std::string> seen;
  app.subscribe([&](std::string_view e, const std::string& p) { seen.push_back(std::string(e) + " " + p); });
  int dismissed = 0;
  bool close_prevented_once = false;
  app.on_window_event([&](platform::App&, platform::WindowEvent& ev) {
    // Only the first close request is vetoed; a second one would go through.
    if (ev.kind == platform::WindowEvent::Kind::CloseRequested && !close_prevented_once) {
      close_prevented_once = true;
      ev.prevent_close();
    }
  });
  std::vector<platform::RunEvent::Kind> runs;
  app.on_run_event([&](platform::App&, platform::RunEvent& ev) { runs.push_back(ev.kind); });
  std::thread loop([&] {
    int code = app.run([&](platform::App& a) {
      ASSERT_TRUE(a.build_window({"editor", "editor.html", "Editor", 800, 600, true, true, false}).has_value());
      // The label is already taken, so the build fails whatever the other fields say.
      EXPECT_FALSE(a.build_window({"editor", "", "", 1, 1, true, true, true}).has_value());
      EXPECT_FALSE(*a.is_window_visible("editor"));
      EXPECT_TRUE(a.show_window("editor").has_value());
      EXPECT_TRUE(*a.is_window_visible("editor"));
      EXPECT_FALSE(a.hide_window("nope").has_value());
      a.emit("kb:state-changed", R"({"ready":true,"port":1})");
      a.show_message_box({"t", "x", platform::MessageBox::Kind::Error, "OK"}, [&] { ++dismissed; });
    });
    EXPECT_EQ(code, 3);
  });
  while (app.record().message_boxes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first call takes the only open box and leads to its callback; the second finds none left
  // and returns false.
  EXPECT_TRUE(app.dismiss_message_box());
  EXPECT_FALSE(app.dismiss_message_box());
  app.close_window("main");  // prevented
  app.exit(3);
  // The callbacks fill seen and runs while the loop runs, so they are read only after the join.
  loop.join();
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(kb:state-changed {"ready":true,"port":1})"}));
  EXPECT_TRUE(app.has_window("main"));
  // The refused second build and the hide of an unknown window leave no entry, while the vetoed
  // close is still recorded.
  EXPECT_EQ(app.record().window_ops, (std::vector<std::string>{"build editor", "show editor", "close main"}));
  EXPECT_EQ(runs, (std::vector<platform::RunEvent::Kind>{platform::RunEvent::Kind::Ready,
                                                         platform::RunEvent::Kind::ExitRequested,
                                                         platform::RunEvent::Kind::Exit}));
}

TEST(HeadlessBackend, StoresAndManagedState) {
  test::TempHome home;
  HeadlessApp app;
  auto s = app.store("settings.json");
  ASSERT_TRUE(s.has_value()) << s.error();
  (*s)->set("close_to_tray", false);
  ASSERT_TRUE((*s)->save().has_value());
  EXPECT_EQ(test::read_text(home.path() + "/.local/share/com.velmora.app/settings.json"), R"({"close_to_tray":false})");
  // Compares pointers: a value set through one handle is seen through the other.
  EXPECT_EQ(app.store("settings.json")->get(), s->get());  // one store per file
  EXPECT_FALSE(app.store("../x").has_value());
  // Truncated JSON has to make the store fail to open rather than pass for an empty one.
  test::write_text(home.path() + "/.local/share/com.velmora.app/bad.json", "{\"a\":");
  EXPECT_FALSE(app.store("bad.json").has_value());
  auto st = std::make_shared<AppState>();
  app.manage(st);
  EXPECT_EQ(&app.state<AppState>(), st.get());
  // A fresh app has no state registered, so the lookup ends the process; EXPECT_DEATH runs it in a
  // child and matches the message on standard error.
  EXPECT_DEATH(HeadlessApp().state<AppState>(), "looked up before registration");
}

}  // namespace
}  // namespace velmora::shell
