// The report-line readers fed through a pipe.
#include <unistd.h>

#include "harness.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Runs `read` over `bytes` to the end of the stream; returns the standard error it wrote.
std::string feed(const std::string& bytes, const std::function<void(Fd)>& read) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // The writer runs on its own thread so that input larger than the pipe's buffer cannot block the
  // test before `read` starts draining it. Closing p[1] gives the reader its end of stream;
  // without it a reader that reads to the end would wait forever and the join below would never be
  // reached.
  std::thread writer([&] {
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
  });
  // googletest allows one standard error capture at a time, so `read` must not start another. The
  // capture is ended after the join, when both sides of the pipe are done.
  testing::internal::CaptureStderr();
  read(Fd(p[0]));
  writer.join();
  return testing::internal::GetCapturedStderr();
}

// Comparing the names first, with ASSERT_EQ, fixes the count and order of events, so the tests can
// then index into the list without running past its end.
std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

}  // namespace

// The second input line is a valid ready line. Had the reader gone on, it would have set auth and
// port, so the empty auth and the null port show that it stopped at the first.
TEST(KbReader, FatalLineEndsTheReaderAndAnnouncesIt) {
  TempHome home;
  Shell sh;
  std::string log = feed("{\"code\":-3,\"error\":true,\"msg\":\"db locked\"}\n{\"auth\":\"t\",\"port\":9}\n",
                         [&](Fd fd) { shell::read_kb_stdout(sh.app, std::move(fd)); });
  EXPECT_NE(log.find("[kb] fatal: db locked\n"), std::string::npos) << log;
  auto ev = sh.events();
  ASSERT_EQ(names(ev), (std::vector<std::string>{"kb:fatal-error", "kb:state-changed"}));
  EXPECT_EQ(ev[0].second, (json{{"message", "db locked"}}));
  EXPECT_EQ(ev[1].second, (json{{"ready", false}, {"port", nullptr}}));
  EXPECT_FALSE(sh.state().kb.get().auth) << "lines after the fatal one are not read";
}

// An error flag outranks the ready keys on the same line: port 9 is not stored. With no msg on the
// line, the log falls back to the built-in text.
TEST(KbReader, FatalWithReadyKeysAndDefaultText) {
  TempHome home;
  Shell sh;
  std::string log = feed("{\"error\":true,\"auth\":\"t\",\"port\":9}\n",
                         [&](Fd fd) { shell::read_kb_stdout(sh.app, std::move(fd)); });
  EXPECT_NE(log.find("[kb] fatal: 知识库服务发生致命错误"), std::string::npos);
  EXPECT_FALSE(sh.state().kb.get().port);
}

TEST(KbReader, NoticesBadLinesAndANonUtf8LineDoNotStopIt) {
  TempHome home;
  Shell sh;
  // The first six lines change no state: two notices, a line without a port, a blank one, a port
  // above 65535 and one that is not UTF-8. The last two are ready lines, so three events follow:
  // one for each of them and one for the end of the stream.
  std::string input =
      "{\"code\":5,\"msg\":\"warming up\"}\n"
      "{\"msg\":\"no code\"}\n"
      "{\"auth\":\"only\"}\n"
      "   \n"
      "{\"port\":70000,\"auth\":\"x\"}\n"
      "\xff\xfe{\"auth\":\"bad bytes\",\"port\":1}\n"
      "{\"auth\":\"tok\",\"port\":4321,\"version\":\"v2.3.2\"}\r\n"
      "{\"auth\":\"tok2\",\"port\":4322}\n";
  std::string log = feed(input, [&](Fd fd) { shell::read_kb_stdout(sh.app, std::move(fd)); });
  EXPECT_NE(log.find("[kb] notice (code=Some(5)): warming up"), std::string::npos) << log;
  EXPECT_NE(log.find("[kb] notice (code=None): no code"), std::string::npos) << log;
  EXPECT_NE(log.find("velmora_kb stdout 已关闭，进程可能已退出"), std::string::npos) << log;
  auto ev = sh.events();
  ASSERT_EQ(names(ev), (std::vector<std::string>{"kb:state-changed", "kb:state-changed", "kb:state-changed"}));
  EXPECT_EQ(ev[0].second, (json{{"ready", true}, {"port", 4321}}));
  EXPECT_EQ(ev[1].second, (json{{"ready", true}, {"port", 4322}}));
  EXPECT_EQ(ev[2].second, (json{{"ready", false}, {"port", 4322}})) << "end of stream keeps the port";
  auto k = sh.state().kb.get();
  EXPECT_EQ(k.auth, "tok2");
  EXPECT_FALSE(k.version) << "a ready line without version clears it";
}

// Three of the seven lines are readable, which with the end of output makes four events. A
// repeated key makes a line unreadable, like bad JSON or port 70000. Fields missing from a line
// keep their values: the second event still has port 18000 from the first line.
TEST(BackendReader, EachReadableLineUpdatesAndAnnounces) {
  TempHome home;
  Shell sh;
  int listener_starts = 0;
  // The hook is shared by the whole process and this lambda refers to a local counter, so it must
  // be cleared before the test returns.
  shell::backend_hooks().start_sse_listener = [&](shell::platform::App&) { ++listener_starts; };
  std::string input =
      "{\"login\":false,\"auth\":\"tok\",\"port\":18000,\"pid\":7}\n"
      "not json\n"
      "{\"port\":70000}\n"
      "{\"login\":true,\"login\":false}\n"
      "\xff\n"
      "{\"login\":true,\"chrome\":\"/c\",\"code\":0}\n"
      "{\"login\":true}\n";
  std::string log = feed(input, [&](Fd fd) { shell::read_backend_stdout(sh.app, std::move(fd)); });
  shell::backend_hooks().start_sse_listener = nullptr;
  EXPECT_NE(log.find("velmora_server stdout 已关闭，进程可能已退出"), std::string::npos);
  auto ev = sh.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].second, (json{{"logged_in", false}, {"port", 18000}, {"chrome", nullptr}, {"edge", nullptr}}));
  EXPECT_EQ(ev[1].second, (json{{"logged_in", true}, {"port", 18000}, {"chrome", "/c"}, {"edge", nullptr}}));
  EXPECT_EQ(ev[3].second["logged_in"], false) << "the end of output clears login";
  EXPECT_EQ(listener_starts, 2) << "the listener start is asked on each signed-in line";
  auto b = sh.state().backend.get();
  EXPECT_EQ(b.auth, "tok");
  EXPECT_EQ(b.port, 18000);
  EXPECT_FALSE(b.login);
}

TEST(BackendReader, FatalLineShowsTheBoxThenExits) {
  TempHome home;
  Shell sh;
  int listener_starts = 0;
  shell::backend_hooks().start_sse_listener = [&](shell::platform::App&) { ++listener_starts; };
  // The reader blocks in the message box until someone dismisses it, so that has to happen on
  // another thread while feed() is running. A failed ASSERT in here leaves the lambda only, not
  // the test.
  std::thread dismiss([&] {
    ASSERT_TRUE(Shell::eventually([&] { return !sh.app.record().message_boxes.empty(); }));
    EXPECT_TRUE(sh.events().back().first == "daemon:state-changed") << "nothing more before the box is closed";
    sh.app.dismiss_message_box();
  });
  feed("{\"code\":-1,\"login\":true}\n{\"login\":true}\n",
       [&](Fd fd) { shell::read_backend_stdout(sh.app, std::move(fd)); });
  dismiss.join();
  shell::backend_hooks().start_sse_listener = nullptr;
  auto rec = sh.app.record();
  ASSERT_EQ(rec.message_boxes.size(), 1u);
  EXPECT_EQ(rec.message_boxes[0].title, "服务启动失败");
  EXPECT_EQ(rec.message_boxes[0].text, "外部服务发生致命错误，应用即将退出");
  EXPECT_EQ(rec.message_boxes[0].kind, shell::platform::MessageBox::Kind::Error);
  auto ev = sh.events();
  ASSERT_EQ(names(ev),
            (std::vector<std::string>{"daemon:state-changed", "daemon:fatal-error", "daemon:state-changed"}));
  EXPECT_EQ(ev[1].second, (json{{"message", "外部服务发生致命错误，应用即将退出"}}));
  EXPECT_EQ(ev[2].second["logged_in"], false);
  // The fatal line also says login is true, yet code -1 takes precedence and no listener is asked
  // for.
  EXPECT_EQ(listener_starts, 0);
  EXPECT_TRUE(Shell::eventually([&] { return sh.app.record().exit_code == 1; }));
}

TEST(BackendReader, StandardErrorIsCopiedWithThePrefixToTheEnd) {
  // The invalid byte is logged as U+FFFD, and the last line, which has no line feed, is still
  // written and gets one.
  std::string log = feed("first\n\xff bad\nlast", [](Fd fd) { shell::log_backend_stderr(std::move(fd)); });
  EXPECT_NE(log.find("velmora_server stderr: first\n"), std::string::npos);
  EXPECT_NE(log.find("velmora_server stderr: \xEF\xBF\xBD bad\n"), std::string::npos);
  EXPECT_NE(log.find("velmora_server stderr: last\n"), std::string::npos);
}
