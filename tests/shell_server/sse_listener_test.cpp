// The backend event listener against the stand-in, started by a report line
// that shows a signed-in user.
#include "shell/lib/notifications.hpp"
#include "stream_fixture.hpp"
#include "velmora/common/encoding.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// A script piece sent as it stands. It travels as JSON, so bytes that are not valid UTF-8 on their
// own need a hex piece instead.
json text(const std::string& t) { return {{"text", t}}; }
json pause(int ms) { return {{"pause_ms", ms}}; }
// The script for one connection: the pieces to send, then what becomes of the connection. The
// tests here end with close, hold, cut or reset.
json plan(json pieces, const std::string& end = "close") { return {{"pieces", std::move(pieces)}, {"end", end}}; }

class SseListener : public StreamTest {
 protected:
  // Built afresh on each call, so that eventually() can poll it while events are still arriving.
  std::vector<std::string> sse_types() {
    std::vector<std::string> out;
    for (const auto& e : events("sse:event")) out.push_back(e["event_type"]);
    return out;
  }
  // No /sse/listen connection opened while another one was still open.
  void expect_no_overlap() {
    for (const auto& s : streams("listen")) {
      if (s["event"] == "open") {
        EXPECT_EQ(s["others_open"], 0) << s;
      }
    }
  }
};

TEST_F(SseListener, HandlesEachEventOnceInStreamOrder) {
  // "中" (e4 b8 ad) is split across two pieces.
  std::string zhong = "\xe4\xb8\xad";
  // The first piece ends in e4 and the next starts with b8 ad, so decoding piece by piece would
  // spoil the character. That next piece ends in \n\r and the following one starts with \n: the
  // \r\n across the gap is the blank line that closes the logout block. The block "data: only"
  // names no event and is missing from the seven expected types.
  start_backend({{"listen",
                  {plan({{{"hex", hex_encode("event: sync\r\ndata: a\r\ndata:  b \r\n\r\nevent: build\r\ndata: x\r\n\r\n"
                                             "event: logout\ndata: {\"name\":\"") +
                                  "e4"}},
                         pause(50), {{"hex", hex_encode(zhong.substr(1) + "\"}\n\r")}}, pause(50), text("\ndata: only\n\n"),
                         text("event: save\ndata: not json\n\n"), text("event: heartbeat\ndata: {}\n\n"),
                         text("event: exit\ndata: [1]\n\n"), text("event: last\ndata: {\"k\":1}")})}},
                 {"listen_after", plan({}, "hold")}},
                true);
  ASSERT_TRUE(Shell::eventually([&] { return sse_types().size() >= 7u; }));
  EXPECT_EQ(sse_types(), (std::vector<std::string>{"sync", "build", "logout", "save", "heartbeat", "exit", "last"}));
  auto ev = events("sse:event");
  // The two data lines are joined by a line feed, and the blanks around b are gone.
  EXPECT_EQ(ev[0]["data"], "a\nb");
  // Data that parses as JSON reaches the page as a value, while text that does not parse stays a
  // string.
  EXPECT_EQ(ev[2]["data"], (json{{"name", "中"}}));
  EXPECT_EQ(ev[3]["data"], "not json");
  EXPECT_EQ(ev[6]["data"], (json{{"k", 1}})) << "the unterminated last block is handled at the end";

  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& n : events("notification:new")) notes.emplace_back(n["title"], n["body"].is_null() ? "" : n["body"]);
  // Seven events give five notifications, since save and heartbeat make none. logout carries a
  // name and shows it; the list [1] sent with exit has none, so the general text is used.
  EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{{"数据同步", "a\nb"},
                                                                      {"事件通知: build", "x"},
                                                                      {"平台账号登出", "中 已登出"},
                                                                      {"平台账号登出", "账号已登出"},
                                                                      {"事件通知: last", "{\"k\":1}"}}));
  // save leaves its data in pending_save and opens a window in place of a notification.
  EXPECT_EQ(sh.state().pending_save.get(), json("not json"));
  ASSERT_EQ(sh.app.windows().count("save-article"), 1u);
  EXPECT_EQ(sh.app.windows().at("save-article").spec.title, "保存文章");
  EXPECT_FALSE(sh.state().backend.get().login) << "exit signs the user out";
  EXPECT_TRUE(wait_for("daemon:state-changed", "") &&
              !events("daemon:state-changed").back()["logged_in"].get<bool>());
  // The body ended: the listener reconnects at once.
  ASSERT_TRUE(Shell::eventually([&] { return streams("listen").size() >= 3u; }));
  auto s = streams("listen");
  // The records run open, close, open, so this is the time from the close to the next connection.
  // 900 ms stays below the one-second delay used after a failed connect.
  EXPECT_LT(s[2]["t_ns"].get<long long>() - s[1]["t_ns"].get<long long>(), 900'000'000LL);
  expect_no_overlap();
}

TEST_F(SseListener, ALargeEventReachesThePageWholeAndIsStoredCut) {
  const std::string big(100000, 'y');  // the stand-in's script travels in its environment
  start_backend({{"listen", {plan({text("event: build\ndata: " + big + "\n\n")})}}, {"listen_after", plan({}, "hold")}},
                true);
  // The notification is stored and announced before the event goes to the page.
  ASSERT_TRUE(Shell::eventually([&] { return !events("notification:new").empty() && !events("sse:event").empty(); }));
  EXPECT_EQ(events("sse:event")[0]["data"], big);
  auto body = events("notification:new")[0]["body"].get<std::string>();
  // The mark is added after the first kMaxNotificationText characters and does not count towards
  // that limit.
  EXPECT_EQ(body, big.substr(0, shell::kMaxNotificationText) + std::string(shell::kCutMark));
}

TEST_F(SseListener, TwoSignedInLinesOpenOneListenerAndADropLosesOrRepeatsNothing) {
  // Three reports show a signed-in user, yet one listener must result. Its connections then end in
  // different ways: cut in the middle of block c, reset after a whole block, and held open.
  start_backend({{"steps",
                  {{{"report", {{"login", true}, {"auth", "$auth"}, {"port", "$port"}}}},
                   {{"report", {{"login", true}}}},
                   {{"report", {{"login", true}, {"auth", "$auth"}}}}}},
                 {"listen",
                  {plan({text("event: a\ndata: 1\n\nevent: b\ndata: 2\n\nevent: c\nda")}, "cut"),
                   plan({text("event: d\ndata: 3\n\n")}, "reset"), plan({text("event: e\ndata: 4\n\n")}, "hold")}}},
                true);
  ASSERT_TRUE(Shell::eventually([&] { return sse_types().size() >= 4u; }));
  // Leaves time for a repeated event or a surplus connection to show up before the exact counts
  // are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sse_types(), (std::vector<std::string>{"a", "b", "d", "e"})) << "the cut block c is never handled";
  EXPECT_EQ(streams("listen").size(), 5u);  // three opens, two closes
  expect_no_overlap();
  // A start while one is registered does nothing, even with another token.
  sh.state().backend.with([](shell::BackendInfo& b) { b.auth = "other"; });
  shell::start_sse_listener(sh.app);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(streams("listen").size(), 5u);
}

TEST_F(SseListener, ASignOutAndASignInRightAfterKeepOneConnection) {
  start_backend({{"listen", {plan({text("event: a\ndata: 1\n\n")}, "hold")}},
                 {"listen_after", plan({text("event: again\ndata: 1\n\n")}, "hold")}},
                true);
  ASSERT_TRUE(Shell::eventually([&] { return sse_types().size() == 1u; }));
  for (int i = 0; i < 3; ++i) {
    // take() empties the slot, which has to happen before the new start: a start while a listener
    // is registered does nothing.
    auto old = sh.state().sse_listener.take();  // sign-out
    ASSERT_TRUE(old);
    old->cancel();
    shell::start_sse_listener(sh.app);  // sign-in at once
    // The first connection gave one event and each round adds one, so round 0 waits for two.
    ASSERT_TRUE(Shell::eventually([&] { return sse_types().size() == static_cast<std::size_t>(i + 2); }));
  }
  // Four opens and three closes: the last connection is still held.
  ASSERT_TRUE(Shell::eventually([&] { return streams("listen").size() == 7u; }));
  expect_no_overlap();
  // The old listeners ended without emptying the new one's slot.
  ASSERT_TRUE(Shell::eventually([&] { return sh.state().stream_tasks.load() == 1; }));
  EXPECT_TRUE(sh.state().sse_listener.get().has_value());
}

TEST_F(SseListener, A401StopsItUntilTheNextStart) {
  start_backend({{"listen", {{{"status", 401}}, plan({text("event: back\ndata: 1\n\n")}, "hold")}}}, true);
  ASSERT_TRUE(wait_for("daemon:error", ""));
  EXPECT_EQ(events("daemon:error")[0], (json{{"message", "认证已失效，请重新登录"}}));
  // The slot must be free again, or the start further down would do nothing.
  ASSERT_TRUE(Shell::eventually([&] { return !sh.state().sse_listener.get().has_value(); }));
  // Longer than the one second after which a failed connect is first retried, so a retry would
  // have been seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(requests("/sse/listen").size(), 1u) << "no retry after 401";
  shell::start_sse_listener(sh.app);
  ASSERT_TRUE(Shell::eventually([&] { return sse_types() == std::vector<std::string>{"back"}; }));
}

TEST_F(SseListener, BacksOffOnFailedConnectsAndStartsAgainAtOneSecond) {
  // Capturing has to begin before the backend starts, or the first retry lines could be missed.
  testing::internal::CaptureStderr();
  start_backend({{"listen",
                  {{{"status", 500}}, {{"status", 503}}, {{"status", 500}},
                   plan({text("event: up\ndata: 1\n\n")}), {{"status", 502}}, plan({}, "hold")}}},
                true);
  // Five connections opened and closed give ten records, and the sixth, held one adds an open. The
  // waits of 1, 2, 4 and 1 seconds sum to 8, well inside the limit of 20.
  ASSERT_TRUE(Shell::eventually([&] { return streams("listen").size() >= 11u; }, std::chrono::seconds(20)));
  std::string log = testing::internal::GetCapturedStderr();
  for (const char* line : {"[sse-listener] HTTP 500 Internal Server Error，1后重试",
                           "[sse-listener] HTTP 503 Service Unavailable，2后重试",
                           "[sse-listener] HTTP 500 Internal Server Error，4后重试", "[sse-listener] 已连接",
                           "[sse-listener] 连接断开，准备重连", "[sse-listener] HTTP 502 Bad Gateway，1后重试"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "no token in a log line";
  auto s = streams("listen");
  auto gap = [&](int a, int b) { return (s[b]["t_ns"].get<long long>() - s[a]["t_ns"].get<long long>()) / 1'000'000; };
  // Even indexes are opens and odd ones closes, so gap(1, 2) is the wait after the first failure.
  // The lower bounds sit 50 ms under 1, 2 and 4 seconds.
  EXPECT_GE(gap(1, 2), 950);
  EXPECT_GE(gap(3, 4), 1950);
  EXPECT_GE(gap(5, 6), 3950);
  EXPECT_LT(gap(7, 8), 900) << "after a body end it reconnects at once";
  EXPECT_GE(gap(9, 10), 950);
  EXPECT_LT(gap(9, 10), 1900) << "a successful connect resets the delay";
}

TEST_F(SseListener, SilenceOfThreeSecondsReconnectsAndHeartbeatsKeepItOpen) {
  testing::internal::CaptureStderr();
  start_backend({{"listen", {plan({{{"heartbeats", 3}, {"every_ms", 1000}}}, "hold")}},
                 {"listen_after", plan({}, "hold")}},
                true);
  ASSERT_TRUE(Shell::eventually([&] { return streams("listen").size() >= 3u; }, std::chrono::seconds(15)));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[sse-listener] 超过 3 秒未收到事件，断开重连"), std::string::npos) << log;
  auto s = streams("listen");
  long long open_ms = (s[1]["t_ns"].get<long long>() - s[0]["t_ns"].get<long long>()) / 1'000'000;
  // Heartbeats at about 0, 1 and 2 seconds and then 3 of silence make 5 s. If heartbeats did not
  // count as activity, the connection would end near 3 s.
  EXPECT_GE(open_ms, 4900) << "two more heartbeats, then 3 s of silence";
  EXPECT_EQ(sse_types(), (std::vector<std::string>(3, "heartbeat")));
  EXPECT_TRUE(events("notification:new").empty()) << "heartbeats make no notification";
}

TEST_F(SseListener, AnEndlessBlockMakesItReconnect) {
  testing::internal::CaptureStderr();
  // 1024 bytes sent 17 * 1024 times make 17 MiB without a line end, one more than the 16 MiB named
  // in the log line.
  start_backend({{"listen", {plan({{{"repeat", std::string(1024, 'x')}, {"times", 17 * 1024}}}, "hold")}},
                 {"listen_after", plan({text("event: fine\ndata: 1\n\n")}, "hold")}},
                true);
  // The equality also shows that no part of the oversized block reached the page as an event.
  ASSERT_TRUE(Shell::eventually([&] { return sse_types() == std::vector<std::string>{"fine"}; }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[sse-listener] 流读取错误: 未完成的事件块超过 16 MiB"), std::string::npos) << log.substr(0, 2000);
  expect_no_overlap();
}

}  // namespace
