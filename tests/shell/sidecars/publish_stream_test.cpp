// Publishing through the shell's commands against the backend stand-in: the
// stream's events, its failures, the queue and every kind of cancel.
#include <signal.h>

#include "stream_fixture.hpp"
#include "velmora/common/encoding.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

json text(const std::string& t) { return {{"text", t}}; }
// For bytes that are not valid UTF-8 by themselves, such as half a character, which a JSON string
// could not carry.
json hex(const std::string& h) { return {{"hex", h}}; }
// Without a pause, two neighbouring pieces may reach the shell in one read and the split would go
// untested.
json pause(int ms) { return {{"pause_ms", ms}}; }
// With "close" the body ends properly, "cut" ends it short, "reset" breaks the connection and
// "hold" keeps it open after the last piece.
json plan(json pieces, const std::string& end = "close") { return {{"pieces", std::move(pieces)}, {"end", end}}; }

using PublishStream = StreamTest;

// One stream carries eight blocks: CRLF line ends, a blank line split in its middle, a block
// without a name, one without data and a finish spread over two data lines. The heartbeat is
// dropped and sync becomes a notification, so 8 - 2 = 6 reach publish:event.
TEST_F(PublishStream, RelaysEachEventOfTheStreamAndItsFinish) {
  // "开始" is e5 bc 80 e5 a7 8b: the first character is split across two pieces.
  start_backend({{"publish",
                  {plan({hex(hex_encode("event: progress\r\ndata: {\"id\":5,\"msg\":\"") + "e5"), pause(50),
                         hex("bc80e5a78b"), text("\"}\r\n\r"), pause(50), text("\n"),
                         text("event: heartbeat\ndata: {}\n\nevent: sync\ndata: {\"msg\":\"同步\"}\n\n"),
                         text("data: {\"id\":9223372036854775808}\n\n"), text("event: note\ndata: plain text\n\n"),
                         text("event: empty\n\n"), text("event: finish\ndata: {\"msg\":\"done\",\n"), pause(50),
                         text("data: \"res\":[true,false]}\n\n"), text("event: after\ndata: 1\n\n")})}}});
  // The content type is trimmed before use: the task event and the request path below both carry
  // it without the spaces.
  auto [ok, id] = invoke("start_publish", {{"contentType", "  图文 "}, {"contentId", 7}, {"request", request_body(2)}});
  ASSERT_TRUE(ok) << id.dump();
  std::string task = id.get<std::string>();
  ASSERT_TRUE(wait_for("publish:finished", task));
  // The finish is not the end of the stream, as another block follows it; the events are complete
  // only when the slot is free.
  ASSERT_TRUE(Shell::eventually([&] { return !sh.state().publishes.is_running(); }));

  auto created = events("publish:task-created", task);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0], (json{{"taskId", task},
                              {"contentId", 7},
                              {"contentType", "图文"},
                              {"accountCount", 2},
                              {"accountNames", {"平台1", "平台2"}}}));
  EXPECT_EQ(events("publish:connected", task).size(), 1u);
  auto relayed = events("publish:event");
  ASSERT_EQ(relayed.size(), 6u);
  EXPECT_EQ(relayed[0]["event_type"], "progress");
  EXPECT_EQ(relayed[0]["id"], 5);
  EXPECT_EQ(relayed[0]["msg"], "开始");
  EXPECT_TRUE(relayed[0]["timestamp"].get<std::int64_t>() > 0);
  // A block without an event line is named unknown. Its id is 2^63, one more than the largest
  // signed 64-bit number, 9223372036854775807.
  EXPECT_EQ(relayed[1]["event_type"], "unknown");
  EXPECT_TRUE(relayed[1]["id"].is_null()) << "an id beyond the signed range is none";
  // Data that is not JSON is handed on as msg, with data left null.
  EXPECT_EQ(relayed[2]["event_type"], "note");
  EXPECT_TRUE(relayed[2]["data"].is_null());
  EXPECT_EQ(relayed[2]["msg"], "plain text");
  // The timestamp cannot be known beforehand, so it is compared with itself; the point is that the
  // other fields are present as null and not left out.
  EXPECT_EQ(relayed[3], (json{{"id", nullptr},
                              {"event_type", "empty"},
                              {"data", nullptr},
                              {"timestamp", relayed[3]["timestamp"]},
                              {"msg", nullptr}}));
  EXPECT_EQ(relayed[4]["event_type"], "finish");
  EXPECT_EQ(relayed[5]["event_type"], "after") << "the stream is read on after finish";
  // Neither data line is JSON alone; they have to be joined before they are parsed.
  EXPECT_EQ(events("publish:finished", task)[0]["data"], (json{{"msg", "done"}, {"res", {true, false}}}));
  EXPECT_TRUE(events("publish:error", task).empty());
  // sync became a notification and no publish:event.
  auto notes = events("notification:new");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "数据同步");
  EXPECT_EQ(notes[0]["body"], "同步");

  auto sent = requests("/sse/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/sse/图文/7");
  EXPECT_EQ(sent[0]["authorization"], token);
  EXPECT_EQ(json::parse(streams("publish").at(0)["body"].get<std::string>()), request_body(2));
}

TEST_F(PublishStream, EachWayAStreamCanEndGivesItsOwnErrors) {
  // The errors are the publish:error messages expected, in order. A failure while reading gives
  // two, the cause and then the unexpected end. A stream closed without a finish gives only the
  // second, and a bad status gives one of its own.
  struct Case {
    const char* name;
    json plan;
    std::vector<std::string> errors;
    std::size_t finishes = 0;
  };
  // The endless block is 17 * 1024 pieces of 1 KiB, so 17 MiB without a blank line, past the 16
  // MiB limit. It is held open so that the limit, not the end of the stream, stops the reading. A
  // last block without its blank line still counts when the body ends properly.
  std::vector<Case> cases = {
      {"401", {{"status", 401}}, {"服务返回错误: 401 Unauthorized"}},
      {"500 with a body", {{"status", 500}, {"body", "boom"}}, {"服务返回错误: 500 Internal Server Error"}},
      {"end without finish", plan({text("event: progress\ndata: {}\n\n")}), {"SSE 连接意外断开"}},
      {"a 2xx envelope without events", plan({text("{\"code\":200,\"msg\":\"ok\"}")}), {"SSE 连接意外断开"}},
      {"an unterminated last block with finish", plan({text("event: finish\ndata: {\"res\":[true]}")}), {}, 1},
      {"finish then close", plan({text("event: finish\ndata: {\"res\":[]}\n\n")}), {}, 1},
      {"a bad finish still finishes", plan({text("event: finish\ndata: {\"res\":[1]}\n\n")}), {}, 1},
      {"a repeated finish",
       plan({text("event: finish\ndata: {\"res\":[]}\n\nevent: finish\ndata: not json\n\n")}),
       {},
       2},
      {"cut mid-stream",
       plan({text("event: progress\ndata: {}\n\n")}, "cut"),
       {"数据流中断: Transferred a partial file", "SSE 连接意外断开"}},
      {"reset mid-stream",
       plan({text("event: progress\ndata: {}\n\nevent: pro")}, "reset"),
       {"数据流中断: Failure when receiving data from the peer", "SSE 连接意外断开"}},
      {"a block that never ends",
       plan({{{"repeat", std::string(1024, 'x')}, {"times", 17 * 1024}}}, "hold"),
       {"数据流中断: 未完成的事件块超过 16 MiB", "SSE 连接意外断开"}},
      {"a 1 MiB error body",
       {{"status", 502}, {"body", std::string(1024, 'y')}, {"body_times", 1024}},
       {"服务返回错误: 502 Bad Gateway"}},
  };
  // Kept in the order of the table, since each run below takes the next plan.
  json plans = json::array();
  for (const auto& c : cases) plans.push_back(c.plan);
  start_backend({{"publish", plans}});
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string task = publish();
    // The next start must find the slot free; otherwise it would be queued, and its events would
    // not be there when they are counted.
    ASSERT_TRUE(Shell::eventually([&] { return !sh.state().publishes.is_running(); }));
    std::vector<std::string> got;
    for (const auto& e : events("publish:error", task)) got.push_back(e["message"]);
    EXPECT_EQ(got, c.errors);
    EXPECT_EQ(events("publish:finished", task).size(), c.finishes);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[sse] HTTP 500 Internal Server Error: boom"), std::string::npos) << log.substr(0, 4000);
  // The error body is read up to 64 KiB for its log line.
  auto at = log.find("[sse] HTTP 502 Bad Gateway: ");
  ASSERT_NE(at, std::string::npos);
  // Steps over the prefix to the body itself. Up to the line's end there must be exactly 64 * 1024
  // = 65536 of the 1048576 bytes sent.
  at += std::string("[sse] HTTP 502 Bad Gateway: ").size();
  EXPECT_EQ(log.substr(at, log.find('\n', at) - at), std::string(64 * 1024, 'y'));
  auto finished = events("publish:finished");
  // In the order of the table: the unterminated block, finish then close, the bad finish, and two
  // from the repeated finish. Index 2 is therefore the bad one and index 4 the second of the
  // repeated pair.
  ASSERT_EQ(finished.size(), 5u);
  EXPECT_EQ(finished[2]["data"], nullptr) << "a non-boolean in res";
  EXPECT_EQ(finished[4]["data"], nullptr) << "data that is no JSON";
  EXPECT_EQ(log.find(token), std::string::npos) << "no token in a log line";
}

TEST_F(PublishStream, SevenStartsWhileOneRunsAndEveryCancelOfTheQueue) {
  // The only plan is held open, so the first run keeps the slot until it is cancelled; the next
  // run gets a stream that finishes.
  start_backend({{"publish", {plan({text("event: progress\ndata: {}\n\n")}, "hold")}}});
  std::string running = publish(1);
  // The later cancel is meant to hit a run that is already reading, so the connection must stand
  // first.
  ASSERT_TRUE(wait_for("publish:connected", running));
  std::vector<std::string> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(publish(10 + i));
  std::vector<int> positions;
  for (const auto& id : queued) positions.push_back(events("publish:queued", id).at(0)["queuePosition"]);
  EXPECT_EQ(positions, (std::vector<int>{1, 2, 3, 4, 5}));
  auto [ok, refused] = invoke("start_publish",
                              {{"contentType", "article"}, {"contentId", 99}, {"request", request_body()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(refused, "参数无效: 排队已满（最多 5 个），请稍后再试");
  // One running and five waiting tasks make six; a seventh event would belong to the refused
  // start.
  EXPECT_EQ(events("publish:task-created").size(), 6u) << "a refused start announces no task";

  // Cancels of waiting entries: blank, unknown, twice.
  EXPECT_EQ(invoke("cancel_publish", {{"taskId", "  "}}).second, "参数无效: 任务 ID 不能为空");
  EXPECT_TRUE(invoke("cancel_publish", {{"taskId", "no-such-task"}}).first);
  // The ids are padded because the command trims them. The first waiting entry is spared, to show
  // that the queue goes on past the cancelled ones.
  for (int i : {1, 2, 3, 4}) EXPECT_TRUE(invoke("cancel_publish", {{"taskId", " " + queued[i] + " "}}).first);
  // A repeated cancel still succeeds but must not emit a second event.
  EXPECT_TRUE(invoke("cancel_publish", {{"taskId", queued[1]}}).first);
  EXPECT_EQ(events("publish:cancelled", queued[1]).size(), 1u);

  // Cancel while reading: one publish:cancelled, no error; the slot is held
  // until the connection is closed; the next run comes 2 s after.
  EXPECT_TRUE(invoke("cancel_publish", {{"taskId", running}}).first);
  ASSERT_TRUE(wait_for("publish:finished", queued[0]));
  EXPECT_EQ(events("publish:cancelled", running).size(), 1u);
  EXPECT_TRUE(events("publish:error", running).empty());
  EXPECT_EQ(names_for(queued[0]),
            (std::vector<std::string>{"publish:task-created", "publish:queued", "publish:queue-started",
                                      "publish:connected", "publish:finished"}));
  ASSERT_TRUE(Shell::eventually([&] { return streams("publish").size() == 4u; }));  // open and close of both runs
  // The notes alternate open and close, so the pause lies between s[1] and s[2]. The limit of
  // 1'950'000'000 ns is 1.95 s, which leaves 50 ms of the 2 s for a close noted late.
  auto s = streams("publish");
  EXPECT_EQ(s[1]["event"], "close");
  EXPECT_EQ(s[2]["event"], "open");
  // The stand-in notes the close a few milliseconds after the shell has closed.
  EXPECT_GE(s[2]["t_ns"].get<long long>() - s[1]["t_ns"].get<long long>(), 1'950'000'000LL);
  // The cancelled waiting entries never reached the stand-in.
  EXPECT_EQ(requests("/sse/").size(), 2u);
}

TEST_F(PublishStream, ACancelInThePauseOrBeforeTheHeadEndsThatRunAndTheQueueGoesOn) {
  // With hold_head no status comes back, so a run stays short of publish:connected. The two plans
  // go to first and before_head, because in_pause never opens a stream; last gets one that
  // finishes.
  start_backend({{"publish", {{{"hold_head", true}}, {{"hold_head", true}}}}});
  std::string first = publish(1);
  std::string in_pause = publish(2);
  std::string before_head = publish(3);
  std::string last = publish(4);
  // An open note shows that the request has arrived while its answer is still held back, which is
  // the moment this cancel needs.
  ASSERT_TRUE(Shell::eventually([&] { return streams("publish").size() == 1u; }));
  // Before the head: the run frees the slot once its connection is closed.
  EXPECT_TRUE(invoke("cancel_publish", {{"taskId", first}}).first);
  // The second note is the close of the first stream. The 2 s pause starts at about that time, so
  // a cancel 500 ms later falls well inside it.
  ASSERT_TRUE(Shell::eventually([&] { return streams("publish").size() == 2u; }));
  // In the runner's pause: no queue-started, no request.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(invoke("cancel_publish", {{"taskId", in_pause}}).first);
  ASSERT_TRUE(wait_for("publish:queue-started", before_head, 1, std::chrono::seconds(10)));
  ASSERT_TRUE(Shell::eventually([&] { return streams("publish").size() == 3u; }));
  EXPECT_TRUE(invoke("cancel_publish", {{"taskId", before_head}}).first);
  ASSERT_TRUE(wait_for("publish:finished", last, 1, std::chrono::seconds(10)));
  for (const auto& id : {first, in_pause, before_head}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(events("publish:cancelled", id).size(), 1u);
    EXPECT_TRUE(events("publish:error", id).empty());
    EXPECT_TRUE(events("publish:connected", id).empty());
  }
  EXPECT_TRUE(events("publish:queue-started", in_pause).empty());
  EXPECT_EQ(requests("/sse/").size(), 3u) << "the entry cancelled in the pause sent nothing";
  // Three streams, for first, before_head and last, leave an open and a close each: 3 * 2 = 6.
  ASSERT_TRUE(Shell::eventually([&] { return streams("publish").size() == 6u; }));
  auto s = streams("publish");
  // With the three opens at 0, 2 and 4, a close has to stand between any two of them.
  for (int i = 0; i < 6; i += 2) EXPECT_EQ(s[i]["event"], "open") << "no two streams overlap";
}

TEST_F(PublishStream, TwoStartsAtOnceGiveOneRunAndOneWaiting) {
  // The held stream keeps whichever start wins in the slot, so the other is still waiting when the
  // events are counted. Either may win, so no check names one.
  start_backend({{"publish", {plan({text("event: progress\ndata: {}\n\n")}, "hold")}}});
  std::pair<bool, json> a, b;
  std::thread t1([&] {
    a = invoke("start_publish", {{"contentType", "article"}, {"contentId", 1}, {"request", request_body()}});
  });
  std::thread t2([&] {
    b = invoke("start_publish", {{"contentType", "video"}, {"contentId", 2}, {"request", request_body()}});
  });
  t1.join();
  t2.join();
  // Being queued is a success for the caller, so both commands return a task.
  ASSERT_TRUE(a.first && b.first);
  EXPECT_EQ(events("publish:queued").size(), 1u);
  EXPECT_EQ(events("publish:queued")[0]["queuePosition"], 1);
  EXPECT_TRUE(sh.state().publishes.running_id().has_value());
}

TEST_F(PublishStream, AStandInKilledMidStreamEndsTheRunAndTheQueueDrains) {
  start_backend({{"publish", {plan({text("event: progress\ndata: {}\n\n")}, "hold")}}});
  std::string running = publish(1);
  ASSERT_TRUE(wait_for("publish:connected", running));
  std::string next = publish(2);
  ::kill(backend_pid(), SIGKILL);
  // The limit has to cover the 2 s pause before the queued run starts.
  ASSERT_TRUE(wait_for("publish:error", next, 1, std::chrono::seconds(10)));
  ASSERT_TRUE(Shell::eventually([&] { return !sh.state().publishes.is_running(); }));
  // The broken read and the missing finish are reported one after the other. How the break shows
  // itself can vary, so only the start of the first message is compared.
  auto first_errors = events("publish:error", running);
  ASSERT_EQ(first_errors.size(), 2u);
  EXPECT_TRUE(first_errors[0]["message"].get<std::string>().starts_with("数据流中断: ")) << first_errors[0];
  EXPECT_EQ(first_errors[1]["message"], "SSE 连接意外断开");
  auto next_errors = events("publish:error", next);
  // Here no connection was made at all, so there is a single error with a different opening and no
  // report of a lost stream.
  ASSERT_EQ(next_errors.size(), 1u);
  EXPECT_TRUE(next_errors[0]["message"].get<std::string>().starts_with("SSE 连接失败: ")) << next_errors[0];
  EXPECT_TRUE(sh.state().publishes.waiting_ids().empty());
}

TEST_F(PublishStream, ArgumentsAreCheckedBeforeTheBackendRecord) {
  struct Case {
    json args;
    std::string error;
  };
  // No backend is started in this test, so good arguments get as far as the missing service, and
  // each bad one must be refused before that. The type becomes a segment of the request path,
  // where "." and ".." would be taken as steps in the path.
  const std::vector<Case> cases = {
      {{{"contentType", " \t"}, {"contentId", 1}, {"request", request_body()}}, "参数无效: 内容类型不能为空"},
      {{{"contentType", ".."}, {"contentId", 1}, {"request", request_body()}}, "参数无效: 内容类型无效"},
      {{{"contentType", " . "}, {"contentId", 1}, {"request", request_body()}}, "参数无效: 内容类型无效"},
      {{{"contentType", "article"}, {"contentId", 0}, {"request", request_body()}}, "参数无效: 内容 ID 无效"},
      {{{"contentType", "article"}, {"contentId", 1}, {"request", request_body(0)}}, "参数无效: 至少选择一个发布账号"},
      {{{"contentType", "article"}, {"contentId", 1}, {"request", request_body()}}, "服务未启动，请稍候重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto [ok, v] = invoke("start_publish", c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, c.error);
  }
  // A request without one of its keys is refused by the argument reader.
  json partial = request_body();
  partial.erase("closeBrowser");
  auto [ok, v] = invoke("start_publish", {{"contentType", "article"}, {"contentId", 1}, {"request", partial}});
  EXPECT_FALSE(ok);
  EXPECT_NE(v.get<std::string>().find("closeBrowser"), std::string::npos) << v;
  // Holds for the last row of the table too: good arguments announce no task while there is no
  // backend.
  EXPECT_TRUE(events("publish:task-created").empty());
}

TEST_F(PublishStream, ATokenWithControlCharactersIsRefusedAndNeverLogged) {
  // The record is filled by hand, as no backend is needed: a header value cannot hold a newline,
  // so the run must fail while its request is built, before port 1 is tried.
  sh.state().backend.with([](shell::BackendInfo& b) {
    b.auth = "bad\ntoken";
    b.port = 1;
  });
  testing::internal::CaptureStderr();
  std::string task = publish();
  ASSERT_TRUE(wait_for("publish:error", task));
  // The log is taken only when the run is over, so that its late lines are searched as well.
  ASSERT_TRUE(Shell::eventually([&] { return !sh.state().publishes.is_running(); }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      events("publish:error", task)[0]["message"].get<std::string>().starts_with("SSE 连接失败: builder error"));
  // Only the part before the newline is looked for, which finds the token even if a log line broke
  // or escaped it there.
  EXPECT_EQ(log.find("bad"), std::string::npos) << log;
}

}  // namespace
