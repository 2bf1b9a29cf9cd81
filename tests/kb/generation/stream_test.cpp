// Streamed and whole titles and summaries through the real service: pieces
// and their escaping, provider failures, history rows, and a client that
// leaves mid-stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gen_fixture.hpp"
#include "internal/llm/text.hpp"

using namespace velmora;
using namespace velmora::test;
namespace llm = velmora::kb::llm;
using nlohmann::json;

namespace {

// All of `events` cut into pieces of `n` bytes (lines and UTF-8 split).
std::vector<std::string> chop(const std::string& all, size_t n) {
  // The cut is by bytes, so a character of three bytes can end up in two pieces. n must be above
  // zero, or the loop would not advance; the last piece may be shorter.
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i += n) out.push_back(all.substr(i, n));
  return out;
}

template <class Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, in case the condition became true during the final sleep.
  // The predicate runs many times, so it should only observe and not change anything.
  return p();
}

TEST_F(GenerateTest, StreamedTitleArrivesWholeAndInOrder) {
  configure();
  // Pieces chosen to strain the escaping: real line breaks, a backslash followed by n that must
  // not turn into a line break, a carriage return, and a leading space.
  const std::vector<std::string> pieces{"标题一\n", "C:\\dir\\new", " 字面 \\n 保留", "\r回车", "世界！"};
  std::string sent;
  for (const auto& p : pieces) sent += FakeProvider::Delta(p);
  sent += "data: [DONE]\n\n";
  // Five-byte chunks break both the event lines and the Chinese characters, so the service has to
  // put lines together again before it reads them.
  fake.on("POST", "/v1/chat/completions", fake.Pieces(chop(sent, 5), std::chrono::milliseconds(1)));

  auto a = stream("/api/v1/generate/title/stream", {{"content", "文章"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/event-stream");
  std::string want;
  for (const auto& p : pieces) want += p;
  EXPECT_EQ(DataText(a), want);
  // One event for each provider piece plus the closing one, so pieces are neither merged nor split
  // on their way, even though the network chunks were cut elsewhere.
  ASSERT_EQ(a.events.size(), pieces.size() + 1);
  EXPECT_EQ(a.events.back().name, "done");
  EXPECT_EQ(a.events.back().data, "ok");
  // One data line per piece, the escapes as written.
  EXPECT_NE(a.body.find("data: 标题一\\n\n\n"), std::string::npos);
  // Backslashes are doubled and line breaks written as a backslash and n. This keeps a piece on
  // one data line, since a raw line break would end the field, and lets the reader tell a real
  // break from a typed one.
  EXPECT_NE(a.body.find("data: C:\\\\dir\\\\new\n\n"), std::string::npos);
  // Two spaces follow the colon: the first is the separator of the event format, the second
  // belongs to the piece and must not be lost.
  EXPECT_NE(a.body.find("data:  字面 \\\\n 保留\n\n"), std::string::npos);
  EXPECT_TRUE(a.body.ends_with("event: done\ndata: ok\n\n"));

  auto rows = history(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["type"], "title");
  EXPECT_EQ(rows[0]["status"], "ok");
  EXPECT_EQ(rows[0]["provider"], "openai");
  EXPECT_EQ(rows[0]["model"], "gpt-4o");
  // Counts the two characters of the content only; the template around it is not included. The
  // completion is counted in code points in the same way.
  EXPECT_EQ(rows[0]["prompt_tokens"], 2);
  EXPECT_EQ(rows[0]["completion_tokens"], llm::utf8_count(want));
  EXPECT_EQ(rows[0]["output_preview"], want);
  EXPECT_EQ(rows[0]["cost_estimated"], false);
}

// The provider connection of one stream serves the next, and the client
// reads the same bytes from each.
TEST_F(GenerateTest, StreamsInARowShareTheProviderConnection) {
  configure();
  std::string sent = FakeProvider::Delta("一") + FakeProvider::Delta("a\\b\n") + "data: [DONE]\n\n";
  fake.on("POST", "/v1/chat/completions", fake.Pieces(chop(sent, 9), std::chrono::milliseconds(1)));
  std::vector<std::string> bodies;
  // The streams run one after the other. A connection can be used again only once its response has
  // been read to the end, so leaving the provider's tail unread would show as a second connection
  // below.
  for (int i = 0; i < 3; ++i) bodies.push_back(stream("/api/v1/generate/summary/stream", {{"content", "文章"}}).body);
  EXPECT_EQ(bodies[0], "data: 一\n\ndata: a\\\\b\\n\n\nevent: done\ndata: ok\n\n");
  EXPECT_EQ(bodies[1], bodies[0]);
  EXPECT_EQ(bodies[2], bodies[0]);
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 3u);
  EXPECT_EQ(fake.connections_to("/v1/chat/completions"), 1u);
}

TEST_F(GenerateTest, WholeTitleRecordsCountsAndCost) {
  configure();
  fake.on("POST", "/v1/chat/completions",
          FakeProvider::Json(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", "答案"}}}}}}}));
  // The provider's reply has no usage figures, so the counts come from the text: two characters in
  // and two out, four in total.
  auto j = post("/api/v1/generate/title", {{"content", "文章"}});
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["data"], json({{"content", "答案"}}));
  auto rows = history(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["prompt_tokens"], 2);
  EXPECT_EQ(rows[0]["completion_tokens"], 2);
  EXPECT_EQ(rows[0]["total_tokens"], 4);
  // The amount is a tiny floating-point value, so it is compared within 1e-12 and not for
  // equality.
  EXPECT_NEAR(rows[0]["cost_usd"].get<double>(), 0.000025, 1e-12);
  EXPECT_EQ(rows[0]["topic"], "文章");
  // The request carried the template and the Markdown rule.
  auto req = fake.requests_to("/v1/chat/completions").at(0).json();
  EXPECT_EQ(req["messages"][1]["content"],
            "请为以下文章生成 3 个吸引点击且不夸张的标题，每行一个，按吸引力降序：\n\n文章");
  EXPECT_EQ(req["temperature"], 0.5);
}

TEST_F(GenerateTest, ProviderFailuresBecomeCodedAnswersErrorEventsAndFailureRows) {
  configure();
  struct Case {
    int status;
    int code;
    const char* kind;
  };
  // Each row pairs the provider's HTTP status with the code that clients see and the kind named in
  // the message. The whole and the streamed request must agree on both.
  const Case cases[] = {{401, 4011, "auth"}, {429, 4291, "rate_limited"}, {504, 5041, "upstream_to"}};
  size_t rows_expected = 0;
  for (const auto& c : cases) {
    // The provider echoes the key in use and spreads its message over lines.
    fake.on("POST", "/v1/chat/completions", [&c](const httplib::Request& req, httplib::Response& res) {
      res.status = c.status;
      res.set_content(json{{"error", {{"message", "bad\nkey " + req.get_header_value("Authorization")}}}}.dump(),
                      "application/json");
    });
    const std::string prefix = std::string("[openai/") + c.kind + "] ";
    auto whole = post("/api/v1/generate/summary", {{"content", "文章"}});
    EXPECT_EQ(whole["code"], c.code);
    std::string msg = whole["msg"];
    EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    EXPECT_EQ(msg.find(kProviderKey), std::string::npos) << msg;
    // The key is shortened to its first and last four characters, not removed, so a message still
    // shows which key was in use.
    EXPECT_NE(msg.find("sk-e****6789"), std::string::npos) << msg;

    auto s = stream("/api/v1/generate/summary/stream", {{"content", "文章"}});
    // The error is the only event: no piece and no closing done event come with it, so a client
    // must treat either name as the end of the stream.
    ASSERT_EQ(s.events.size(), 1u) << s.body;
    EXPECT_EQ(s.events[0].name, "error");
    const std::string& data = s.events[0].data;
    EXPECT_TRUE(data.starts_with("code=" + std::to_string(c.code) + " msg=" + prefix)) << data;
    // The provider's message contains a line break, which would split the error event if it were
    // passed on as it is.
    EXPECT_EQ(data.find('\n'), std::string::npos);
    EXPECT_EQ(data.find(kProviderKey), std::string::npos);

    // Every case adds one row for the whole request and one for the streamed request, so the
    // totals are 2, 4 and 6. Newest rows come first, which is why rows 0 and 1 belong to the
    // current case.
    rows_expected += 2;
    auto rows = history(rows_expected, "?status=failed&size=50&current=1");
    ASSERT_EQ(rows.size(), rows_expected);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rows[i]["error_code"], c.code);
      EXPECT_EQ(rows[i]["prompt_tokens"], 0);
      EXPECT_FALSE(rows[i].contains("output_preview"));
      std::string text = rows[i]["error_message"];
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_EQ(text.find(kProviderKey), std::string::npos);
    }
  }
}

TEST_F(GenerateTest, MockStreamsComeInPiecesOfEightCodePoints) {
  configure("mock", "mock-chat");
  auto a = stream("/api/v1/generate/title/stream", {{"content", "一二三四五六七八九十"}});
  ASSERT_GE(a.events.size(), 3u);
  EXPECT_EQ(a.events.back().name, "done");
  // Leaves out the last two events: the closing one, and the final piece, which holds whatever
  // remains and may be shorter than eight. Writing i + 2 on the left avoids an unsigned
  // subtraction.
  for (size_t i = 0; i + 2 < a.events.size(); ++i) EXPECT_EQ(llm::utf8_count(a.events[i].data), 8u) << i;
  EXPECT_TRUE(DataText(a).starts_with("[mock:mock-chat] 请为以下文章生成"));
  EXPECT_TRUE(DataText(a).ends_with("\n\n一二三四五六七八九十"));
}

TEST_F(GenerateTest, BlankContentBadBodiesAndBadInput) {
  configure();
  // A missing, empty or wrongly typed content and broken JSON are refused with 400 while the body
  // is read. Content of spaces gets past that step and fails in the service, hence the 500 below.
  EXPECT_EQ(post("/api/v1/generate/title", json::object())["code"], 400);
  EXPECT_EQ(post("/api/v1/generate/title", {{"content", ""}})["code"], 400);
  EXPECT_EQ(post("/api/v1/generate/title", {{"content", 5}})["code"], 400);
  EXPECT_EQ(kb.call("POST", "/api/v1/generate/title", "[1,2").json()["code"], 400);

  auto blank = post("/api/v1/generate/title", {{"content", "   "}});
  EXPECT_EQ(blank["code"], 500);
  EXPECT_EQ(blank["msg"], "content is required");
  auto s = stream("/api/v1/generate/title/stream", {{"content", "   "}});
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].data, "code=500 msg=[unknown] content is required");
  // Only the two blank requests left a row; the four refused with 400 before them did not.
  auto rows = history(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["error_code"], 500);
  EXPECT_EQ(rows[0]["error_message"], "[unknown] content is required");

  // 4 MiB of content: invalid UTF-8 in the body does not bind; valid text
  // is answered, counted in code points, its preview cut on a code point.
  fake.on("POST", "/v1/chat/completions",
          FakeProvider::Json(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}));
  std::string big(4 << 20, 'a');
  // Swaps three letters for one character of three bytes: the size stays 4194304 bytes, but there
  // are two code points fewer, 4194302, as the token count below expects.
  big.replace(0, 3, "汉");
  std::string raw = big;
  // The byte 0xff never occurs in valid UTF-8. The body is put together by hand because the JSON
  // library throws when asked to write such a string.
  raw[10] = '\xff';
  auto r = kb.call("POST", "/api/v1/generate/title", "{\"content\":\"" + raw + "\"}");
  EXPECT_EQ(r.json()["code"], 400);
  auto ok = post("/api/v1/generate/title", {{"content", big}});
  EXPECT_EQ(ok["code"], 200);
  auto latest = history(3)[0];
  EXPECT_EQ(latest["prompt_tokens"], static_cast<long long>(big.size()) - 2);
  std::string topic = latest["topic"];
  // 240 code points of the content plus the ellipsis.
  EXPECT_EQ(llm::utf8_count(topic), 241u);
  EXPECT_TRUE(topic.starts_with("汉a"));
  EXPECT_TRUE(topic.ends_with("…"));
}

TEST_F(GenerateTest, ClientLeavingMidStreamCancelsTheProviderRequest) {
  configure();
  fake.on("POST", "/v1/chat/completions", fake.StallAlive({FakeProvider::Delta("第一块")}, std::chrono::seconds(60)));
  // Returning false from the callback makes the client leave after the first event, while the
  // provider still holds its side open for up to 60 seconds.
  auto a = stream("/api/v1/generate/title/stream", {{"content", "文章"}}, [](const SseEvent&) { return false; });
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].data, "第一块");
  // Long before the stall ends the stand-in sees its request closed.
  EXPECT_TRUE(wait_until([&] { return fake.closes_seen.load() >= 1; }));
  auto rows = history(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "failed");
  EXPECT_EQ(rows[0]["error_code"], 5992);
  EXPECT_EQ(rows[0]["error_message"], "[openai/timeout] request canceled");
  // Shows that the row was written because of the cancellation and not because the stall ran out.
  EXPECT_LT(rows[0]["latency_ms"].get<long long>(), 60000);

  // The service serves the next request.
  fake.on("POST", "/v1/chat/completions",
          FakeProvider::Json(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", "好"}}}}}}}));
  EXPECT_EQ(post("/api/v1/generate/title", {{"content", "文章"}})["data"]["content"], "好");
}

// Sends a request on a raw connection and returns the socket.
int send_raw(int port, const std::string& token, const std::string& path, const std::string& body) {
  // A plain socket lets the caller hang up at a moment of its choosing, before any response has
  // arrived. The caller owns the returned descriptor and must close it; a negative value means
  // that connecting or sending failed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error result; without it the signal
  // could end the whole test process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return -1;
  return fd;
}

TEST_F(GenerateTest, LeavingARequestDuringItsProviderSilenceCancelsIt) {
  configure();
  std::string kb_id = post("/api/v1/knowledge-bases", {{"name", "leave"}})["data"]["id"];
  std::string base = "/api/v1/knowledge-bases/" + kb_id;
  fake.on("GET", "/page",
          FakeProvider::Raw(200, "<html><body><article><p>页面正文</p></article></body></html>",
                            "text/html; charset=utf-8"));
  fake.on("GET", "/feed",
          FakeProvider::Raw(200,
                            "<rss><channel><title>F</title><item><guid>1</guid><title>T</title>"
                            "<description>条目正文</description></item></channel></rss>",
                            "application/rss+xml"));
  // The feed is created before the embeddings route is silenced, because the fetch case needs its
  // id in the path.
  json feed = post(base + "/feeds", {{"url", fake.origin() + "/feed"}});
  ASSERT_EQ(feed["code"], 200) << feed.dump();
  std::string fid = feed["data"]["id"];
  struct Case {
    std::string path;
    json body;
    std::string held;  // the provider route that stays silent
  };
  const Case cases[] = {
      {"/api/v1/generate/assist/stream",
       {{"task", "rewrite"}, {"action", "降低 AI 痕迹"}, {"content", "原文"}},
       "/v1/chat/completions"},
      {"/api/v1/generate/title", {{"content", "文章"}}, "/v1/chat/completions"},
      {base + "/articles", {{"content", "要导入的文章"}}, "/v1/embeddings"},
      {base + "/search", {{"query", "问题"}}, "/v1/embeddings"},
      {base + "/articles/import-url", {{"url", fake.origin() + "/page"}}, "/v1/embeddings"},
      {base + "/feeds/" + fid + "/fetch", json::object(), "/v1/embeddings"},
  };
  int closes = 0;
  for (const auto& c : cases) {
    // No first piece is given, so the service has no text to pass on and must notice the departure
    // while it is still waiting for the provider.
    fake.on("POST", c.held, fake.StallAlive({}, std::chrono::seconds(60)));
    size_t before = fake.requests_to(c.held).size();
    int fd = send_raw(kb.port(), kb.token(), c.path, c.body.dump());
    ASSERT_GE(fd, 0);
    // Hanging up earlier could end the request before it ever reached the provider, and then there
    // would be nothing to cancel. The count is compared with the one before, as several cases
    // share a route.
    ASSERT_TRUE(wait_until([&] { return fake.requests_to(c.held).size() == before + 1; })) << c.path;
    ::close(fd);
    ++closes;
    // The counter runs across all cases, so the expected number grows with each one.
    EXPECT_TRUE(wait_until([&] { return fake.closes_seen.load() >= closes; })) << c.path;
  }
  // No second pass started for the humanize request, whatever time passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One request from the first humanize pass and one from the title. A third would mean that the
  // cancelled first pass had been followed by the second.
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 2u);
  auto rows = history(1);
  ASSERT_EQ(rows.size(), 1u);  // only the title records a row
  EXPECT_EQ(rows[0]["error_code"], 5992);
  // The cancelled imports left no article behind.
  EXPECT_TRUE(wait_until([&] { return get(base + "/articles")["data"]["total"] == 0; }));
}

}  // namespace
