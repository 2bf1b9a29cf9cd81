/*
 * Runs the whole shell on the headless backend and checks what start, window close, tray clicks
 * and exit leave behind. start() puts run_shell on a second thread and returns at the Ready event.
 * A test then acts through app or calls shell functions directly, polls with eventually where the
 * loop thread or a task does the work, and compares app.record(), app.windows() and the noted
 * service calls. exit_code() takes the result out of the loop future, so a test can read it once
 * per start; TearDown ends a loop that is still running.
 */
#include <gtest/gtest.h>

#include <future>

#include <filesystem>

#include "shell/app/lifecycle.hpp"
#include "shell/app/tray.hpp"
#include "shell/lib/notifications.hpp"
#include "shell_fixture.hpp"

namespace velmora::test {
namespace {

using shell::platform::TrayIconEvent;

// XDG_DATA_HOME must be set before the call, because a std::string cannot be built from a null
// getenv result.
std::string settings_path() { return std::string(std::getenv("XDG_DATA_HOME")) + "/com.velmora.app/settings.json"; }

using StartupTest = ShellFixture;

TEST_F(StartupTest, SetupCreatesTrayShowsMainAndStartsTheFourTasksInOrder) {
  start();
  // The Ready event can come before the tasks have noted themselves, so poll for five calls:
  // locate_pandoc and the four tasks.
  ASSERT_TRUE(eventually([&] { return seen().size() >= 5; }));
  auto c = seen();
  EXPECT_EQ(c.front(), "locate_pandoc");
  // The tasks run on their own threads; each must have started.
  for (const char* t : {"start_backend /bin/velmora_server", "start_kb", "startup_update_check", "daily_update_check"})
    EXPECT_TRUE(called(t)) << t;
  // They are started in this order.
  std::vector<std::string> order;
  // The tasks race once started, so the noted calls cannot prove their order. It is read from the
  // task list instead, and only the names are used here.
  for (const auto& t : shell::startup_tasks(app, "/bin/velmora_server")) order.emplace_back(t.name);
  EXPECT_EQ(order,
            (std::vector<std::string>{"start_backend", "start_kb", "startup_update_check", "daily_update_check"}));
  auto rec = app.record();
  ASSERT_TRUE(rec.tray);
  EXPECT_EQ(rec.tray->id, "main-tray");
  // 32 by 32 pixels at four bytes each, 4096 bytes in all.
  EXPECT_EQ(rec.tray->icon_rgba.size(), 32u * 32u * 4u);
  std::vector<std::string> labels;
  // Separators become "-" so that one vector compares both the entries and their layout.
  for (const auto& i : rec.tray->menu) labels.push_back(i.separator ? "-" : i.label);
  // The headless main window exists visible from the start.
  EXPECT_EQ(labels, (std::vector<std::string>{"隐藏窗口", "打开官网", "使用手册", "MCP服务", "反馈问题", "-", "退出"}));
  // Entry 4 is 反馈问题 in the list above; its submenu is not part of labels and is checked by id.
  ASSERT_EQ(rec.tray->menu[4].children.size(), 2u);
  EXPECT_EQ(rec.tray->menu[4].children[0].id, "issue_github");
  EXPECT_EQ(rec.tray->menu[4].children[1].id, "issue_gitee");
  EXPECT_TRUE(app.windows().at("main").visible);
}

TEST_F(StartupTest, MissingBackendShowsOnlyTheMessageBoxAndItsDismissalExitsWithOne) {
  // Must be set before start(), since ensure_backend reads it without a lock on the loop thread.
  backend_missing = true;
  start();
  auto rec = app.record();
  EXPECT_FALSE(rec.tray);
  EXPECT_FALSE(app.windows().at("main").visible);
  ASSERT_EQ(rec.message_boxes.size(), 1u);
  EXPECT_EQ(rec.message_boxes[0].title, "Velmora 启动失败");
  EXPECT_EQ(rec.message_boxes[0].button, "退出软件");
  EXPECT_EQ(rec.message_boxes[0].kind, shell::platform::MessageBox::Kind::Error);
  EXPECT_NE(rec.message_boxes[0].text.find("检测到核心服务组件 velmora_server 缺失，Velmora 无法启动。\n\n"),
            std::string::npos);
  EXPECT_TRUE(state().startup_failed.load());

  // A second report (the backend start finding the program gone) shows nothing more.
  shell::report_missing_server(app, "again");
  EXPECT_EQ(app.record().message_boxes.size(), 1u);
  // A second start of the program shows nothing either.
  app.second_instance({});
  shell::bring_main_to_front(app);
  EXPECT_FALSE(app.windows().at("main").visible);

  ASSERT_TRUE(app.dismiss_message_box());
  // 1 sets this exit apart from an ordinary quit (0) and from a loop that is still running (-1).
  EXPECT_EQ(exit_code(), 1);
  // The exit still ran the shutdown, once, backend first.
  EXPECT_EQ(seen(), (std::vector<std::string>{"stop_backend", "stop_kb"}));
}

using CloseTest = ShellFixture;

TEST_F(CloseTest, CloseOfMainHidesToTrayUnlessCloseToTrayIsFalse) {
  struct Case {
    const char* stored;  // settings.json content, or nullptr for none
  };
  // Only a stored boolean false turns hiding off. A missing file, a missing key, the string
  // "false" and the number 0 all still hide the window, so a value of the wrong type counts as the
  // default.
  for (Case c : {Case{nullptr}, Case{"{}"}, Case{R"({"close_to_tray":true})"}, Case{R"({"close_to_tray":"false"})"},
                 Case{R"({"close_to_tray":0})"}}) {
    SCOPED_TRACE(c.stored ? c.stored : "no file");
    // The fixture's own app is never started in this test, so its loop future stays invalid and
    // TearDown has nothing to end.
    shell::platform::HeadlessApp a;
    if (c.stored) write_text(settings_path(), c.stored);
    else std::filesystem::remove(settings_path());
    // Each case is a fresh process: the store is read at first opening.
    std::vector<std::string> stops;
    // Only the backend stop is recorded; an entry in stops would mean that the close had gone down
    // the exit path.
    shell::ShellServices s;
    s.stop_backend = [&](shell::AppState&) { stops.push_back("backend"); };
    auto loop = std::async(std::launch::async, [&] { return shell::run_shell(a, s); });
    // No Ready hook is installed here, so the tray's presence is the sign that set-up has run and
    // a close can be handled.
    ASSERT_TRUE(eventually([&] { return a.has_tray("main-tray"); }));
    ASSERT_TRUE(a.close_window("main"));
    ASSERT_TRUE(eventually([&] { return !a.windows().at("main").visible; }));
    EXPECT_EQ(a.record().tray->menu.front().label, "显示窗口");
    // Checked before a.exit(0), so that only the effect of the close is judged.
    EXPECT_TRUE(stops.empty());
    a.exit(0);
    loop.wait();
  }
}

TEST_F(CloseTest, CloseWithCloseToTrayFalseStopsBothServicesAndExitsZero) {
  write_text(settings_path(), R"({"close_to_tray":false})");
  start();
  // Gives the exit something to clear; the list read after the loop has ended must be empty.
  ASSERT_TRUE(shell::push_notification(app, shell::NotifKind::Info, "kept until exit"));
  ASSERT_TRUE(app.close_window("main"));
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(app.windows().at("main").visible);  // never hidden on this path
  auto c = seen();
  // Start-up calls are noted in no fixed order, so only the last two entries are compared. The
  // count below then shows that the backend was not also stopped earlier.
  auto stops = std::vector<std::string>(c.end() - 2, c.end());
  EXPECT_EQ(stops, (std::vector<std::string>{"stop_backend", "stop_kb"}));
  EXPECT_EQ(std::count(c.begin(), c.end(), "stop_backend"), 1);
  auto list = shell::load_notifications(app);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(CloseTest, OrderlyExitClearsStateAndCancelsPublishesInQueueOrder) {
  start();
  // Fill the backend fields so that finding them empty after the quit proves they were cleared.
  state().backend.with([](shell::BackendInfo& b) {
    b.port = 1234;
    b.auth = "t";
    b.login = true;
  });
  // The test keeps its own handle. It must share its cancel state with the one given to
  // sse_listener, or the check after the exit could not see the cancel.
  CancellationToken listener;
  state().sse_listener.set(listener);
  // run-1 gets a run at once, while q-1 and q-2 have to wait. The exit treats the two kinds
  // differently: the running one is cancelled through its token, the waiting ones are dropped with
  // a publish:cancelled event each.
  auto running = state().publishes.start(shell::QueuedPublish{"run-1", "article", 1, {}, "t", 1234});
  ASSERT_TRUE(running.run);
  state().publishes.start(shell::QueuedPublish{"q-1", "article", 1, {}, "t", 1234});
  state().publishes.start(shell::QueuedPublish{"q-2", "article", 2, {}, "t", 1234});
  app.click_tray_item("quit");
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(listener.is_cancelled());
  EXPECT_TRUE(running.run->token.is_cancelled());
  EXPECT_FALSE(state().backend.get().port);
  EXPECT_FALSE(state().backend.get().login);
  EXPECT_TRUE(state().publishes.waiting_ids().empty());
  // Closed: nothing starts afterwards.
  EXPECT_EQ(state().publishes.start(shell::QueuedPublish{"late", "article", 3, {}, "t", 1234}).kind,
            shell::PublishScheduler::Started::Kind::Closed);
  std::vector<std::string> cancelled;
  for (const auto& [name, payload] : app.record().events)
    if (name == "publish:cancelled") cancelled.push_back(payload);
  EXPECT_EQ(cancelled, (std::vector<std::string>{R"({"taskId":"q-1"})", R"({"taskId":"q-2"})"}));
}

TEST_F(CloseTest, SecondQuitWhileStoppingExitsAtOnce) {
  start();
  shell::stop_all_and_exit(app);  // first exit: services stopped
  // The services are stopped before the first call returns, so this snapshot already holds stop_kb
  // and any later stop would make the lists differ.
  auto first = seen();
  shell::stop_all_and_exit(app);  // second: exits without stopping again
  EXPECT_EQ(exit_code(), 0);
  EXPECT_EQ(seen(), first);
  EXPECT_EQ(std::count(first.begin(), first.end(), "stop_kb"), 1);
}

TEST_F(CloseTest, DestroyedEditorClosesTheSaveWindowOnly) {
  start();
  // "other" is the control: its end must leave the save window open.
  for (const char* l : {"article-editor-new", "save-article", "other"}) {
    shell::platform::WindowSpec w;
    w.label = l;
    ASSERT_TRUE(app.build_window(w));
  }
  ASSERT_TRUE(app.destroy_window("other"));
  ASSERT_TRUE(eventually([&] { return !app.has_window("other"); }));
  EXPECT_TRUE(app.has_window("save-article"));
  // The test never destroys save-article itself, so its going can only follow from the editor's
  // end.
  ASSERT_TRUE(app.destroy_window("article-editor-new"));
  EXPECT_TRUE(eventually([&] { return !app.has_window("save-article"); }));
}

using TrayTest = ShellFixture;

TEST_F(TrayTest, ToggleHidesAndShowsAndTheLabelFollows) {
  start();
  // A minimized window still counts as visible, so the first toggle must hide it; the second has
  // to restore and focus it as well as show it.
  ASSERT_TRUE(app.minimize_window("main"));  // minimized but visible
  app.click_tray_item("toggle");
  ASSERT_TRUE(eventually([&] { return !app.windows().at("main").visible; }));
  EXPECT_EQ(toggle_label(), "显示窗口");
  app.click_tray_item("toggle");
  ASSERT_TRUE(eventually([&] { return app.windows().at("main").visible; }));
  auto w = app.windows().at("main");
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(toggle_label(), "隐藏窗口");
}

TEST_F(TrayTest, OnlyALeftReleaseOnTheIconShowsMain) {
  start();
  shell::hide_main(app);
  struct Case {
    TrayIconEvent ev;
    bool shows;
  };
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  // The cases share one window, and nothing hides it again between them. The one event that shows
  // it must therefore stay last, or a following case that expects a hidden window would fail.
  for (Case c : {Case{{K::Click, B::Right, true}, false}, Case{{K::Click, B::Left, false}, false},
                 Case{{K::DoubleClick, B::Left, true}, false}, Case{{K::Enter, B::Left, true}, false},
                 Case{{K::Click, B::Left, true}, true}}) {
    app.tray_icon_event(c.ev);
    // A barrier: the posted icon event has run once this has.
    std::promise<void> ran;
    app.run_on_main([&ran] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_EQ(app.windows().at("main").visible, c.shows);
  }
}

TEST_F(TrayTest, LinkItemsOpenTheirPages) {
  start();
  for (const auto& link : shell::tray_links()) app.click_tray_item(std::string(link.id));
  // Opening may lag behind the clicks, so wait for the full count before looking at the first
  // page.
  ASSERT_TRUE(eventually([&] { return app.record().opened.size() == shell::tray_links().size(); }));
  EXPECT_EQ(app.record().opened.front(), shell::tray_links().front().url);
}

TEST_F(TrayTest, SecondInstanceBringsMainToFront) {
  start();
  shell::hide_main(app);
  app.second_instance({"--ignored"});
  ASSERT_TRUE(eventually([&] { return app.windows().at("main").visible; }));
  EXPECT_TRUE(app.windows().at("main").focused);
}

TEST_F(TrayTest, FailedShowStopsBeforeFocusAndRefresh) {
  start();
  shell::hide_main(app);
  // Failure is switched on only after hide_main, which has to succeed for main to start out
  // hidden.
  app.fail_window_ops("main", true);
  shell::show_main(app);
  app.fail_window_ops("main", false);
  EXPECT_FALSE(app.windows().at("main").visible);
  EXPECT_EQ(toggle_label(), "显示窗口");
}

}  // namespace
}  // namespace velmora::test
