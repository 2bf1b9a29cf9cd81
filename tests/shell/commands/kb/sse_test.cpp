// The readers of the two knowledge-base event streams and the relays that
// turn a stream into the page's events, without the network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/sidecars/kb_sse.hpp"

namespace velmora::shell {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// The callback keeps a reference to the list, so the list must outlive the relay that uses it.
EmitEvent collect(Events& out) {
  return [&out](std::string_view e, std::string p) { out.emplace_back(std::string(e), std::move(p)); };
}

std::string delta(const std::string& text) { return nlohmann::json{{"taskId", "t"}, {"text", text}}.dump(); }
// Written by hand because events are compared as text: the relay puts code before message after
// the taskId, while dump() would sort code first.
std::string error(int code, const std::string& msg) {
  return R"({"taskId":"t","code":)" + std::to_string(code) + R"(,"message":)" + nlohmann::json(msg).dump() + "}";
}
const std::string kDone = R"({"taskId":"t"})";
std::string envelope_text() {
  return R"({"code":425,"msg":"master key not set; call POST /api/v1/config/master-key first","data":null})";
}

TEST(GenerateBlock, LinesNamesAndValues) {
  struct Case {
    std::string block;
    GenerateBlock::Kind kind;
    std::string text;
    int code = 0;
  };
  using K = GenerateBlock::Kind;
  // One space after the colon is dropped, so "data:  two" keeps one of its two. Several data lines
  // are joined with a line break. In an error block the message begins after the first " msg=", so
  // "code=+7 msg= a msg= b" gives 7 and " a msg= b". A code that is not a number, is missing, or
  // does not fit an int, such as 3000000000, becomes 500, and text without the code form is kept
  // whole as the message.
  const Case cases[] = {
      {"data: hello", K::Delta, "hello"},
      {"data:hello", K::Delta, "hello"},
      {"data:  two", K::Delta, " two"},
      {"data: a\ndata: b", K::Delta, "a\nb"},
      {"data: ", K::Delta, ""},
      {"data: line\\none", K::Delta, "line\none"},
      {"data: C:\\\\new", K::Delta, "C:\\new"},  // an escaped backslash before n stays a backslash
      {"data: keep \\t", K::Delta, "keep \\t"},
      {": comment\ndata: x\nid: 3", K::Delta, "x"},
      {"Data: x", K::Delta, ""},  // names are exact
      {"event: done\ndata: ok", K::Done, ""},
      {"event:  done \ndata: ok", K::Done, ""},
      {"event: other\ndata: x", K::Other, ""},
      {"event: done\nevent: ping", K::Other, ""},  // the later event line wins
      {"event: error\ndata: code=4011 msg=[openai/auth] bad key", K::Error, "[openai/auth] bad key", 4011},
      {"event: error\ndata: code= 42  msg=m", K::Error, "m", 42},
      {"event: error\ndata: code=x msg=m", K::Error, "m", 500},
      {"event: error\ndata: code=7", K::Error, "", 7},
      {"event: error\ndata: code=+7 msg= a msg= b", K::Error, " a msg= b", 7},
      {"event: error\ndata: code=-3 msg=m", K::Error, "m", -3},
      {"event: error\ndata: code=3000000000 msg=m", K::Error, "m", 500},
      {"event: error\ndata: oops", K::Error, "oops", 500},
      {"event: error", K::Error, "", 500},
  };
  for (const auto& c : cases) {
    auto b = read_generate_block(c.block);
    EXPECT_EQ(b.kind, c.kind) << c.block;
    EXPECT_EQ(b.text, c.text) << c.block;
    // The code has a meaning only for errors, and the other rows leave it at its default.
    if (c.kind == K::Error) {
      EXPECT_EQ(b.code, c.code) << c.block;
    }
  }
}

TEST(RebuildBlock, RecordsOfDataLines) {
  // Only the first two data lines are valid: unknown fields are ignored, as are a carriage return,
  // trailing spaces and a missing space after the colon. The others fail in turn on a number too
  // large for an int, a missing message, a repeated type, text after the object, an upper-case
  // name and a line without a colon.
  auto recs = read_rebuild_block(
      "event: x\n"
      "data: {\"type\":\"progress\",\"current\":1,\"total\":2,\"message\":\"m\",\"extra\":[1]}\r\n"
      "data:{\"type\":\"complete\",\"current\":2,\"total\":2,\"message\":\"done\"}  \n"
      "data: {\"type\":\"progress\",\"current\":3000000000,\"total\":2,\"message\":\"m\"}\n"
      "data: {\"type\":\"progress\",\"current\":1,\"total\":2}\n"
      "data: {\"type\":\"progress\",\"type\":\"x\",\"current\":1,\"total\":2,\"message\":\"m\"}\n"
      "data: {\"type\":\"progress\",\"current\":1,\"total\":2,\"message\":\"m\"} trailing\n"
      "DATA: {\"type\":\"progress\",\"current\":1,\"total\":2,\"message\":\"m\"}\n"
      "data");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].payload.type, "progress");
  EXPECT_EQ(recs[0].payload.message, "m");
  EXPECT_EQ(recs[1].payload.type, "complete");
  // The kept text is the record as sent, without its prefix and trailing spaces and with its keys
  // in their own order.
  EXPECT_EQ(recs[1].data, R"({"type":"complete","current":2,"total":2,"message":"done"})");
  EXPECT_TRUE(is_final_rebuild_record(recs[1].payload));
  EXPECT_FALSE(is_final_rebuild_record(recs[0].payload));
}

// A stream, its pieces and its end, through the generation relay.
Events run_generation(const std::vector<std::string>& pieces, std::string content_type = "text/event-stream",
                      bool cut = false) {
  Events ev;
  GenerationRelay relay("t", collect(ev));
  relay.head(content_type);
  // A relay that returns false wants no more input, so the helper stops there without calling
  // ended.
  for (const auto& p : pieces)
    if (!relay.piece(p)) return ev;
  // A stream ends in one of two ways, and only one of the two calls is made.
  if (cut) relay.read_failed("connection reset");
  else relay.ended();
  return ev;
}

TEST(GenerationRelay, EventsOfEachWayAStreamEnds) {
  const std::string escaped = "data: 第一\\n行\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Events want;
    std::string content_type = "text/event-stream";
    bool cut = false;
  };
  // Text after the done record gives no event. An error record counts as final, so ending after it
  // adds the done but no second error. A JSON body is read as an envelope, whose code and msg
  // become the error, even if the content type is empty and the body comes in two pieces. In the
  // last row the unfinished "data: cut" is dropped because the read failed, while a clean end
  // accepts an unfinished last block.
  const Case cases[] = {
      {"done",
       {escaped, "data: b\n\n", "event: done\ndata: ok\n\n", "data: after\n\n"},
       {{"kb:generate:delta", delta("第一\n行")}, {"kb:generate:delta", delta("b")}, {"kb:generate:done", kDone}}},
      {"error then end",
       {"data: a\n\n", "event: error\ndata: code=4011 msg=[openai/auth] 401\n\n"},
       {{"kb:generate:delta", delta("a")},
        {"kb:generate:error", error(4011, "[openai/auth] 401")},
        {"kb:generate:done", kDone}}},
      {"last block without its empty line counts",
       {"data: a\n\n", "event: done\ndata: ok"},
       {{"kb:generate:delta", delta("a")}, {"kb:generate:done", kDone}}},
      {"no final event",
       {"data: a\n\n"},
       {{"kb:generate:delta", delta("a")},
        {"kb:generate:error", error(5992, "读取流失败: the stream ended before its final record")},
        {"kb:generate:done", kDone}}},
      {"refusal envelope",
       {R"({"code":425,"msg":"master key not set; call POST /api/v1/config/master-key first","data":null})"},
       {{"kb:generate:error", error(425, "master key not set; call POST /api/v1/config/master-key first")},
        {"kb:generate:done", kDone}},
       "application/json; charset=utf-8"},
      {"refusal envelope without a content type",
       {R"({"code":400,"msg":"参数错误","data":null})", "\n"},
       {{"kb:generate:error", error(400, "参数错误")}, {"kb:generate:done", kDone}},
       ""},
      {"read failure",
       {"data: a\n\n", "data: cut"},
       {{"kb:generate:delta", delta("a")},
        {"kb:generate:error", error(5992, "读取流失败: connection reset")},
        {"kb:generate:done", kDone}},
       "text/event-stream",
       true},
  };
  // The whole lists are compared, so an extra event fails a case as surely as a missing one.
  for (const auto& c : cases) EXPECT_EQ(run_generation(c.pieces, c.content_type, c.cut), c.want) << c.name;

  Events ev;
  GenerationRelay refused("t", collect(ev));
  refused.refused(5991, stream_connect_failure("Couldn't connect to server"));
  // Calling ended after a refusal must add nothing, as the error has already closed the stream for
  // the page.
  refused.ended();
  EXPECT_EQ(ev, (Events{{"kb:generate:error", error(5991, "SSE 连接失败: Couldn't connect to server")}}))
      << "a refused stream ends with one error and no done";
}

TEST(GenerationRelay, PendingTextStopsAtItsLimit) {
  Events ev;
  GenerationRelay relay("t", collect(ev));
  relay.head("text/event-stream");
  EXPECT_TRUE(relay.piece("data: a\n\n"));
  // The first block was complete and has left the buffer, so these bytes alone pass the limit by
  // one. With no empty line among them they can never form a block, and the relay refuses more
  // input.
  EXPECT_FALSE(relay.piece(std::string(kMaxKbPending + 1, 'x')));
  relay.ended();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].first, "kb:generate:error");
  EXPECT_NE(ev[1].second.find("\"code\":5992"), std::string::npos);
  EXPECT_EQ(ev[2], (std::pair<std::string, std::string>{"kb:generate:done", kDone}));
}

TEST(GenerationRelay, SplitAtEveryByteGivesTheSameEvents) {
  // The stream mixes characters of several bytes, an escaped line break and an escaped backslash
  // before an n, so that a cut can fall inside each of them.
  const std::string stream =
      "data: 你好\\n世界 \\\\n\n\n"
      "data: 🙂 second\n\n"
      "event: error\ndata: code=5031 msg=[qwen/server_busy] 忙\n\n"
      "data: tail\n\n"
      "event: done\ndata: ok\n\n";
  const Events whole = run_generation({stream});
  // Five events: two deltas, the error, the delta for tail and the done. An error record does not
  // stop the relay from passing on later text.
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0].second, delta("你好\n世界 \\n"));
  // The cut runs from 1 to one below the size, so neither piece is empty.
  for (std::size_t a = 1; a < stream.size(); ++a)
    EXPECT_EQ(run_generation({stream.substr(0, a), stream.substr(a)}), whole) << "split at " << a;
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(run_generation(bytes), whole);
}

Events run_rebuild(const std::vector<std::string>& pieces, std::vector<std::string>* log,
                   std::string content_type = "text/event-stream") {
  Events ev;
  // Callers that do not care about the log pass null, and its lines are then dropped.
  RebuildRelay relay(collect(ev), [log](const std::string& l) {
    if (log) log->push_back(l);
  });
  relay.head(content_type);
  for (const auto& p : pieces)
    if (!relay.piece(p)) return ev;
  relay.ended();
  return ev;
}

// Built by hand to keep the order type, current, total, message. The relay sends a record on as it
// was written, and dump() would sort the keys.
std::string progress(const std::string& type, int current, int total, const std::string& msg) {
  return R"({"type":")" + type + R"(","current":)" + std::to_string(current) + R"(,"total":)" + std::to_string(total) +
         R"(,"message":)" + nlohmann::json(msg).dump() + "}";
}

TEST(RebuildRelay, EventsOfEachWayARebuildEnds) {
  // The first record ends with carriage returns and the second with plain line breaks, since both
  // forms of empty line must be recognized. The third has no empty line at all.
  const std::string stream = "data: " + progress("progress", 0, 2, "开始重建，共 2 篇文章") + "\r\n\r\n" +
                             "data: " + progress("progress", 1, 2, "正在处理第 1/2 篇文章") + "\n\n" +
                             "data: " + progress("complete", 2, 2, "成功重建 7 个分块的向量索引");
  const Events whole = run_rebuild({stream}, nullptr);
  ASSERT_EQ(whole.size(), 3u) << "the last record counts without its empty line";
  EXPECT_EQ(whole[2], (std::pair<std::string, std::string>{"kb:rebuild:progress",
                                                           progress("complete", 2, 2, "成功重建 7 个分块的向量索引")}));
  // Some of these cuts fall between a carriage return and its line feed, which must not change
  // where a record ends.
  for (std::size_t a = 1; a < stream.size(); ++a)
    EXPECT_EQ(run_rebuild({stream.substr(0, a), stream.substr(a)}, nullptr), whole) << "split at " << a;

  // Without a final record the end of the stream is itself an error. The payload of a rebuild
  // error is a bare JSON string, hence the escaped quotes, and no done event follows.
  EXPECT_EQ(run_rebuild({"data: " + progress("progress", 0, 2, "m") + "\n\n"}, nullptr),
            (Events{{"kb:rebuild:progress", progress("progress", 0, 2, "m")},
                    {"kb:rebuild:error", "\"数据流中断: the stream ended before its final record\""}}));
  EXPECT_EQ(run_rebuild({envelope_text()}, nullptr, "application/json"),
            (Events{{"kb:rebuild:error",
                     "\"服务返回错误: master key not set; call POST /api/v1/config/master-key first\""}}));
  // The record of type error is passed on as progress and also ends the rebuild, so no
  // kb:rebuild:error is added for the same failure.
  EXPECT_EQ(run_rebuild({"data: " + progress("error", 0, 0, "获取 LLM 配置失败：x") + "\n\n"}, nullptr),
            (Events{{"kb:rebuild:progress", progress("error", 0, 0, "获取 LLM 配置失败：x")}}))
      << "a failure inside the service is a final record";
}

TEST(RebuildRelay, TransportFailuresAreOneErrorWithTheirLines) {
  std::vector<std::string> log;
  Events ev;
  RebuildRelay relay(collect(ev), [&](const std::string& l) { log.push_back(l); });
  relay.bad_status(401, "");
  // The bad status has already been reported, so this call must add neither an event nor a log
  // line.
  relay.ended();
  EXPECT_EQ(ev, (Events{{"kb:rebuild:error", "\"服务返回错误: 401 Unauthorized\""}}));
  EXPECT_EQ(log, (std::vector<std::string>{"[kb-sse] HTTP 401 Unauthorized: "}));

  ev.clear();
  log.clear();
  RebuildRelay broken(collect(ev), [&](const std::string& l) { log.push_back(l); });
  broken.head("text/event-stream");
  // The second record has no empty line, so it stays in the buffer when the read fails. It still
  // comes out, but after the error, whereas the generation relay drops such a remainder.
  broken.piece("data: " + progress("progress", 1, 2, "a") + "\n\ndata: " + progress("progress", 2, 2, "b"));
  broken.read_failed("transfer closed");
  broken.ended();
  EXPECT_EQ(ev, (Events{{"kb:rebuild:progress", progress("progress", 1, 2, "a")},
                        {"kb:rebuild:error", "\"数据流中断: transfer closed\""},
                        {"kb:rebuild:progress", progress("progress", 2, 2, "b")}}))
      << "what is left in the buffer is still relayed after the error";
  EXPECT_EQ(log, (std::vector<std::string>{"[kb-sse] 流读取错误: transfer closed"}));
}

TEST(GenerationStatus, MessageOfAnAnswerOutside2xx) {
  EXPECT_EQ(generation_status_failure(401, ""), "服务返回错误: 401 Unauthorized");
  // 599 has no standard reason phrase, so a fixed placeholder takes its place.
  EXPECT_EQ(generation_status_failure(599, ""), "服务返回错误: 599 <unknown status code>");
  // The body has 300 characters in 600 bytes, as each Chinese one takes three. The limit of 200
  // counts characters: 150 letters and 50 Chinese characters remain. Counting bytes would keep 16
  // of them and cut the next one apart.
  std::string body(150, 'a');
  for (int i = 0; i < 150; ++i) body += "中";
  EXPECT_EQ(
      generation_status_failure(500, body), "服务返回错误(500 Internal Server Error): " + std::string(150, 'a') + [] {
        std::string s;
        for (int i = 0; i < 50; ++i) s += "中";
        return s;
      }());
}

}  // namespace
}  // namespace velmora::shell
