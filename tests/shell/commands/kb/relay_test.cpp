// The two relays over the network: a stand-in that writes its stream in
// pieces, stalls, cuts or refuses, and the events that reach the page.
#include <sys/socket.h>

#include "kb_fixture.hpp"
#include "shell/sidecars/kb_client.hpp"
#include "shell/sidecars/kb_sse.hpp"
#include "support/ports.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

const char* kTitleStream = "POST /api/v1/generate/title/stream";

class Relays : public ::testing::Test {
 protected:
  // The server and the shell's service record start with the same port and token, so requests are
  // accepted by default. Tests of refusals record other values afterwards.
  void SetUp() override {
    srv.require_token("tok");
    sh.record_service(srv.port(), std::string("tok"));
  }
  // Starts a stream and returns its task id, which the page gets as a JSON string. The same id
  // stands in the taskId of the stream's events, which is how events_of picks them out.
  std::string start(const char* cmd = "kb_stream_title") {
    Answer a = sh.call(cmd, {{"payload", {{"content", "x"}}}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.value().get<std::string>();
  }
  // The events of one stream, in order, until its done (or `limit`).
  std::vector<Event> events_of(const std::string& id) {
    std::vector<Event> out;
    // The object check comes first because value() throws on anything else, and some events carry
    // a plain string, such as kb:rebuild:error.
    for (const auto& e : sh.events())
      if (e.second.is_object() && e.second.value("taskId", "") == id) out.push_back(e);
    return out;
  }
  // Looks at every event so far, whatever other waits have taken.
  bool wait_done(const std::string& id) {
    // Done is the last event of a stream that was accepted, so once this returns true events_of
    // gives the complete list. A refused stream sends no done, and tests of refusals wait for the
    // error instead.
    return Shell::eventually([&] {
      for (const auto& e : events_of(id))
        if (e.first == "kb:generate:done") return true;
      return false;
    });
  }
  // Members are destroyed in reverse order, so the shell goes first, while the server and the
  // temporary home still exist.
  TempHome home;
  RecordingServer srv;
  KbShell sh;
};

// Cuts between bytes, not characters, so a Chinese character arrives in three pieces and must be
// joined again by the relay.
std::vector<std::string> bytes_of(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST_F(Relays, AStreamWrittenByteByByteGivesTheEventsOfTheWholeOne) {
  // The doubled backslash puts a literal backslash and n into the stream, which the relay turns
  // into a line break. The two data blocks and the done block make three events.
  const std::string stream = "data: 标题\\n一\n\ndata: 二\n\nevent: done\ndata: ok\n\n";
  srv.script(kTitleStream, Scripted{200, "text/event-stream", {stream}});
  std::string whole = start();
  ASSERT_TRUE(wait_done(whole));
  // The split copy is scripted on another route, so each start reads its own version of the same
  // stream.
  srv.script("POST /api/v1/generate/summary/stream", Scripted{200, "text/event-stream", bytes_of(stream)});
  std::string split = start("kb_stream_summary");
  ASSERT_TRUE(wait_done(split));

  auto a = events_of(whole), b = events_of(split);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].second["text"], "标题\n一");
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first, b[i].first);
    // Only the texts are compared, as the task ids differ. The done event has no text, and the
    // lookup then gives null on both sides.
    EXPECT_EQ(a[i].second["text"], b[i].second["text"]);
  }
}

TEST_F(Relays, EarlierPiecesReachThePageWhileTheProviderStalls) {
  srv.script(kTitleStream, Scripted{200, "text/event-stream", {"data: a\n\n", "data: b\n\n"}, {}, true, false});
  std::string id = start();
  ASSERT_TRUE(sh.wait_event("kb:generate:delta", [&](const json& p) { return p["text"] == "b"; }));
  EXPECT_EQ(events_of(id).size(), 2u) << "nothing else while stalled";
  srv.release_stalls();
  ASSERT_TRUE(wait_done(id));
  auto ev = events_of(id);
  // The two deltas are followed by an error and a done: once released, the stream ends without a
  // final record, which counts as a read failure.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2].first, "kb:generate:error") << "no done event from the service";
  EXPECT_EQ(ev[2].second["code"], 5992);
}

TEST_F(Relays, ACutStreamEndsWithAReadFailureThenDone) {
  srv.script(kTitleStream, Scripted{200, "text/event-stream", {"data: a\n\n", "data: half"}, {}, false, true});
  std::string id = start();
  ASSERT_TRUE(wait_done(id));
  auto ev = events_of(id);
  // The block "data: half" never got its empty line, so it is dropped. What remains is the delta
  // for a, the error and the done.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].second["text"], "a");
  EXPECT_EQ(ev[1].first, "kb:generate:error");
  EXPECT_EQ(ev[1].second["code"], 5992);
  // Only the prefix is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(ev[1].second["message"].get<std::string>().starts_with("读取流失败: ")) << ev[1].second;
}

TEST_F(Relays, RefusalsEndWithOneErrorAndNoDone) {
  // Wrong token: 401 with an empty body.
  sh.record_service(srv.port(), std::string("wrong"));
  std::string id = start();
  auto err = sh.wait_event("kb:generate:error", [&](const json& p) { return p["taskId"] == id; });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], 401);
  EXPECT_EQ((*err)["message"], "服务返回错误: 401 Unauthorized");

  // A status outside 2xx with a body.
  sh.record_service(srv.port(), std::string("tok"));
  // The body has 300 characters but the message expected below keeps 200, so this also checks that
  // a long body is shortened.
  srv.script(kTitleStream, Scripted{500, "text/plain", {std::string(300, 'e')}});
  std::string id2 = start();
  // The shell still holds the events of the first stream, so the wait is narrowed to the new task
  // id.
  err = sh.wait_event("kb:generate:error", [&](const json& p) { return p["taskId"] == id2; });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], 500);
  EXPECT_EQ((*err)["message"], "服务返回错误(500 Internal Server Error): " + std::string(200, 'e'));

  // Nothing listening: the task id still reaches the page before the error.
  sh.record_service(static_cast<std::uint16_t>(free_loopback_port()), std::string("tok"));
  // The events and the reply may come from different threads, so both take this lock before they
  // write to the list.
  std::mutex mu;
  std::vector<std::string> order;
  sh.app.subscribe([&](std::string_view e, const std::string&) {
    std::lock_guard l(mu);
    order.emplace_back(e);
  });
  std::promise<std::string> answered;
  // The invocation is built by hand rather than through call, because the reply callback is needed
  // to note when the answer came relative to the events.
  shell::platform::Invocation inv;
  inv.command = "kb_stream_assist";
  inv.payload.json = {{"payload", json::object()}};
  inv.reply = shell::platform::Reply([&](bool, std::string text) {
    {
      std::lock_guard l(mu);
      order.push_back("answer");
    }
    // Set only after the answer has been noted in the list, so the entry is there once get()
    // returns.
    answered.set_value(json::parse(text).get<std::string>());
  });
  sh.app.invoke(std::move(inv));
  std::string id3 = answered.get_future().get();
  err = sh.wait_event("kb:generate:error", [&](const json& p) { return p["taskId"] == id3; });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], 5991);
  EXPECT_TRUE((*err)["message"].get<std::string>().starts_with("SSE 连接失败: "));
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "answer");
  }
  // A missing event cannot be waited for, so this pause gives a wrong, late done the time to show
  // up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& id_ : {id, id2, id3}) {
    for (const auto& e : events_of(id_)) EXPECT_NE(e.first, "kb:generate:done") << "a refused stream has no done";
  }
}

TEST_F(Relays, TwoStreamsAtOnceKeepTheirEventsApart) {
  // The pause of 20 ms between pieces keeps the first stream open while the second starts, so
  // their events can interleave.
  srv.script(kTitleStream, Scripted{200,
                                    "text/event-stream",
                                    {"data: x\n\n", "data: y\n\n", "event: done\ndata: ok\n\n"},
                                    std::chrono::milliseconds(20)});
  std::string a = start(), b = start();
  EXPECT_NE(a, b);
  ASSERT_TRUE(wait_done(a));
  ASSERT_TRUE(wait_done(b));
  for (const auto& id : {a, b}) {
    auto ev = events_of(id);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].second["text"], "x");
    EXPECT_EQ(ev[1].second["text"], "y");
    EXPECT_EQ(ev[2].first, "kb:generate:done");
  }
}

TEST_F(Relays, RebuildStreamRelaysRecordsAndClearsTheFlagOnEveryEnd) {
  const char* route = "POST /api/v1/system/rebuild-indexes";
  // The records arrive byte by byte, and the stream then stays open after its complete record, so
  // the rebuild still counts as running below.
  srv.script(route, Scripted{200,
                             "text/event-stream",
                             bytes_of(rebuild_record("progress", 0, 1, "开始重建，共 1 篇文章") +
                                      rebuild_record("complete", 1, 1, "成功重建 2 个分块的向量索引")),
                             {},
                             true,
                             false});
  Answer a = sh.call("kb_rebuild_indexes_stream");
  // The answer is null, not a task id, and the rebuild events carry no id either.
  EXPECT_EQ(a.text, "null");
  auto first = sh.wait_event("kb:rebuild:progress");
  ASSERT_TRUE(first);
  // dump() sorts the keys, so this text shows the fields and values but not the order they were
  // sent in.
  EXPECT_EQ(first->dump(), R"({"current":0,"message":"开始重建，共 1 篇文章","total":1,"type":"progress"})");
  ASSERT_TRUE(sh.wait_event("kb:rebuild:progress", [](const json& p) { return p["type"] == "complete"; }));
  // Still open: a second rebuild of either kind is refused.
  EXPECT_EQ(sh.call("kb_rebuild_indexes_stream").text, quoted("索引重建已在进行中，请勿重复触发"));
  EXPECT_EQ(sh.call("kb_rebuild_indexes", {{"newDim", 0}}).text, quoted("索引重建已在进行中，请勿重复触发"));
  // The complete record has already arrived, yet the flag is still set: it follows the end of the
  // stream, not the final record.
  EXPECT_TRUE(sh.state().kb_rebuild_running->load());
  srv.release_stalls();
  EXPECT_TRUE(Shell::eventually([&] { return !sh.state().kb_rebuild_running->load(); }));

  // Wrong token, then nothing listening: one error each, the flag cleared.
  testing::internal::CaptureStderr();
  sh.record_service(srv.port(), std::string("wrong"));
  sh.call("kb_rebuild_indexes_stream");
  auto e = sh.wait_event("kb:rebuild:error");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "服务返回错误: 401 Unauthorized");
  // The flag is cleared a little after the error event. Starting the next rebuild before that
  // would be refused as already running.
  EXPECT_TRUE(Shell::eventually([&] { return !sh.state().kb_rebuild_running->load(); }));
  sh.record_service(static_cast<std::uint16_t>(free_loopback_port()), std::string("tok"));
  sh.call("kb_rebuild_indexes_stream");
  // Waits take the events they return, so this one finds the second error and not the 401 again.
  e = sh.wait_event("kb:rebuild:error");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->get<std::string>().starts_with("SSE 连接失败: ")) << *e;
  EXPECT_TRUE(Shell::eventually([&] { return !sh.state().kb_rebuild_running->load(); }));
  std::string log = testing::internal::GetCapturedStderr();
  // The 401 has an empty body, so nothing stands between the colon and the line break.
  EXPECT_NE(log.find("[kb-sse] HTTP 401 Unauthorized: \n"), std::string::npos) << log;
  EXPECT_NE(log.find("[kb-sse] 重建索引连接失败: "), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "no token in the log";
}

TEST_F(Relays, ARelayThatStaysSilentEndsAsAReadFailure) {
  srv.script(kTitleStream, Scripted{200, "text/event-stream", {"data: a\n\n"}, {}, true, false});
  shell::platform::HeadlessApp& app = sh.app;
  std::vector<std::string> events;
  std::mutex mu;
  // The relay is driven directly here, without a command, so that the test can pass its own short
  // time limit to kb_stream_post.
  shell::GenerationRelay relay("t", [&](std::string_view e, std::string) {
    std::lock_guard l(mu);
    events.emplace_back(e);
  });
  (void)app;
  shell::KbStreamHandlers h;
  h.connect_failed = [&](const std::string& d) { relay.refused(5991, d); };
  h.bad_status = [&](long s, const std::string& t) { relay.refused(static_cast<int>(s), t); };
  h.head = [&](std::string_view ct) { relay.head(ct); };
  // The result is handed back to the reader, so the relay can ask it to stop.
  h.piece = [&](std::string_view p) { return relay.piece(p); };
  h.read_failed = [&](const std::string& d) { relay.read_failed(d); };
  h.ended = [&] { relay.ended(); };
  // The server sends one delta and then stalls, so the limit of 300 ms ends the read. The stall is
  // released only afterwards, which means the error cannot come from the server closing the
  // stream.
  shell::kb_stream_post(srv.port(), "tok", "/api/v1/generate/title/stream", "{}", h, std::chrono::milliseconds(300));
  srv.release_stalls();
  EXPECT_EQ(events, (std::vector<std::string>{"kb:generate:delta", "kb:generate:error", "kb:generate:done"}));
}

}  // namespace
