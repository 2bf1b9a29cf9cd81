// Content windows on the headless framework: labels, addresses, sizes,
// focusing an open window, the publish window's event, calls that meet.
#include <gtest/gtest.h>

#include <thread>

#include "command_shell.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

// The rows run in turn on one shell and their windows stay open, so every row needs a label of its
// own: a repeated label would find the earlier window instead of building one. A command that
// succeeds answers with null, not with the label.
TEST(ContentWindows, EachCommandOpensItsWindowFromTheTable) {
  TempHome home;
  CommandShell sh;
  struct Case {
    const char* cmd;
    json args;
    const char* label;
    const char* path;
    const char* title;
    double w, h;
    // An empty optional expects a window with no minimum size, which is not the same as a minimum
    // of zero.
    std::optional<double> min_w, min_h;
  } cases[] = {
      {"open_article_editor", {{"id", 42}}, "article-editor-42", "article-editor/42", "编辑文章", 1200, 800, {}, {}},
      {"open_article_editor", {{"id", nullptr}}, "article-editor-new", "article-editor", "新建文章", 1200, 800, {}, {}},
      {"open_edit_video",
       {{"id", 18446744073709551615ull}},
       "edit-video-18446744073709551615",
       "edit-video/18446744073709551615",
       "编辑视频",
       680,
       720,
       680,
       600},
      {"open_edit_graph_text", {{"id", 3}}, "edit-graph-text-3", "edit-graph-text/3", "编辑图文", 680, 600, {}, {}},
      {"open_create_video", json::object(), "create-video", "create-video", "新建视频", 680, 720, 680, 600},
      {"open_create_graph_text",
       json::object(),
       "create-graph-text",
       "create-graph-text",
       "新建图文",
       680,
       600,
       {},
       {}},
      {"open_publish_window",
       {{"contentId", 7}, {"contentType", "article"}},
       "publish-window",
       "publish-window?contentId=7&contentType=article",
       "发布内容",
       960,
       680,
       800,
       560},
  };
  for (const auto& c : cases) {
    auto a = sh.call(c.cmd, c.args);
    EXPECT_TRUE(a.ok) << c.cmd << a.text;
    EXPECT_TRUE(a.value.is_null());
    auto windows = sh.app.windows();
    // This must stop the test when the label is missing, because the subscript below would
    // otherwise insert an empty entry and compare that.
    ASSERT_EQ(windows.count(c.label), 1u) << c.label;
    const auto& spec = windows[c.label].spec;
    EXPECT_EQ(spec.path, c.path);
    EXPECT_EQ(spec.title, c.title);
    EXPECT_EQ(spec.width, c.w);
    EXPECT_EQ(spec.height, c.h);
    EXPECT_EQ(spec.min_width, c.min_w) << c.label;
    EXPECT_EQ(spec.min_height, c.min_h) << c.label;
  }
  // A second editor for another id is a window of its own.
  EXPECT_TRUE(sh.call("open_article_editor", {{"id", 43}}).ok);
  EXPECT_EQ(sh.app.windows().count("article-editor-43"), 1u);
  // A missing id means the same as the null id in the table. The new-article window is already
  // open from that row, so the count of its builds stays at one.
  EXPECT_TRUE(sh.call("open_article_editor", json::object()).ok);
  auto ops = sh.app.record().window_ops;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "build article-editor-new"), 1);
}

TEST(ContentWindows, AnOpenWindowIsRestoredShownAndFocused) {
  TempHome home;
  CommandShell sh;
  ASSERT_TRUE(sh.call("open_article_editor", {{"id", 42}}).ok);
  // Both states are set so that the second call has two things to undo, each visible in the log of
  // operations.
  ASSERT_TRUE(sh.app.minimize_window("article-editor-42"));
  ASSERT_TRUE(sh.app.hide_window("article-editor-42"));
  auto a = sh.call("open_article_editor", {{"id", 42}});
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  auto w = sh.app.windows()["article-editor-42"];
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  auto ops = sh.app.record().window_ops;
  auto at = std::find(ops.begin(), ops.end(), "unminimize article-editor-42");
  ASSERT_NE(at, ops.end());
  // Keeps the two reads below inside the log: the entry found must have at least two more after
  // it.
  ASSERT_LE(at + 2, ops.end() - 1);
  EXPECT_EQ(*(at + 1), "show article-editor-42");
  EXPECT_EQ(*(at + 2), "focus article-editor-42");
}

TEST(ContentWindows, FailuresAreWindowErrors) {
  TempHome home;
  CommandShell sh;
  ASSERT_TRUE(sh.call("open_create_video").ok);
  // Set only after the window exists, so that the second call takes the focusing path and fails
  // there rather than while building.
  sh.app.fail_window_ops("create-video", true);
  auto a = sh.call("open_create_video");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(starts_with(a.value, "窗口操作失败: 聚焦窗口失败: ")) << a.text;
}

TEST(ContentWindows, ThePublishWindowHearsOfNewContentByEvent) {
  TempHome home;
  CommandShell sh;
  sh.app.keep_events(true);
  ASSERT_TRUE(sh.call("open_publish_window", {{"contentId", 7}, {"contentType", "video"}}).ok);
  // A zero timeout looks only at what has already arrived.
  EXPECT_FALSE(sh.wait_event("publish:content-changed", nullptr, std::chrono::seconds(0))) << "none for a new window";
  auto a = sh.call("open_publish_window", {{"contentId", -2}, {"contentType", "a&b#c"}});
  EXPECT_TRUE(a.ok);
  auto ev = sh.wait_event("publish:content-changed");
  ASSERT_TRUE(ev);
  // The event carries the content type as given, without the escaping used in an address. The
  // outer parentheses keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(*ev, (json{{"contentId", -2}, {"contentType", "a&b#c"}}));
  EXPECT_EQ(sh.app.windows()["publish-window"].spec.path, "publish-window?contentId=7&contentType=video")
      << "the open window keeps its address";

  // A new window's address cannot be split by what the content type holds.
  ASSERT_TRUE(sh.app.destroy_window("publish-window"));
  // Without this wait the next call could still find the old window and keep its address.
  ASSERT_TRUE(Shell::eventually([&] { return sh.app.windows().count("publish-window") == 0; }));
  ASSERT_TRUE(sh.call("open_publish_window", {{"contentId", 1}, {"contentType", "a&b=c#d 文"}}).ok);
  // The separators & = # become %26 %3D %23, the space becomes %20 rather than a plus, and the
  // last character becomes its three UTF-8 bytes.
  EXPECT_EQ(sh.app.windows()["publish-window"].spec.path,
            "publish-window?contentId=1&contentType=a%26b%3Dc%23d%20%E6%96%87");
}

TEST(ContentWindows, CallsThatMeetGiveOneWindow) {
  TempHome home;
  CommandShell sh;
  constexpr int kCalls = 8;
  // Sized before the threads start, so each thread writes its own slot without a lock and nothing
  // is reallocated under them.
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      // Odd numbers open one label and even numbers the other, so four calls compete for each. The
      // index is captured by value because the loop goes on changing it.
      answers[i] = sh.call(i % 2 ? "open_create_video" : "open_edit_video", i % 2 ? json::object() : json{{"id", 5}});
    });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(a.value.is_null());
  }
  auto ops = sh.app.record().window_ops;
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "build create-video"), 1);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "build edit-video-5"), 1);
}

}  // namespace
}  // namespace velmora::test
