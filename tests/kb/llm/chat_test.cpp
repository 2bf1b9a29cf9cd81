/*
 * Checks the chat clients that NewChat builds from a Config: a mock that answers by itself, and an
 * HTTP client talking to a FakeProvider. Complete returns a whole answer, while Stream hands text
 * pieces to a callback and ends a successful run with a chunk marked done. Provider failures come
 * back as errors that AsAPIError turns into a kind and a code. The FakeProvider must exist before
 * the Config, because its base address goes into it, and a later on() for the same path replaces
 * the earlier answer.
 */
#include <gtest/gtest.h>

#include "fakes/fake_provider.hpp"
#include "internal/llm/chat.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/rest.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace velmora::kb::llm;
using velmora::test::FakeProvider;

namespace {

// The address already ends in the endpoint path and a slash. The client has to reduce it to the
// base, or the requests would not arrive at /v1/chat/completions, where the tests look for them.
Config openai_config(const FakeProvider& fake, std::string key = "sk-test-key-123456") {
  Config c;
  c.provider = "openai";
  c.model = "gpt-test";
  c.api_key = std::move(key);
  c.base_url = fake.base() + "/chat/completions/";
  return c;
}

// Some callers pass a temporary Config and use the client afterwards, so the client must not
// depend on c staying alive. The error text is read only when the check fails, as gtest evaluates
// a message just then.
std::unique_ptr<ChatClient> chat_for(const Config& c) {
  auto chat = NewChat(&c);
  EXPECT_TRUE(chat) << chat.error().text();
  return chat ? std::move(*chat) : nullptr;
}

// One system and one user message. The mock echoes the user text and counts the characters of
// both.
CompletionRequest hello() {
  CompletionRequest r;
  r.messages = {{"system", "s"}, {"user", "hello"}};
  return r;
}

// Records what a stream delivers. The callback captures this, so the object must stay in place
// until Stream returns.
struct Collected {
  std::vector<StreamChunk> chunks;
  StreamCallback cb() {
    return [this](const StreamChunk& c) -> Status {
      chunks.push_back(c);
      return {};
    };
  }
  // The done chunk carries no text, so joining every delta gives just the answer.
  std::string text() const {
    std::string t;
    for (auto& c : chunks) t += c.delta;
    return t;
  }
};

TEST(MockChat, AnswersWithCharacterCounts) {
  Config c;
  c.provider = "mock";
  c.model = "m";
  auto chat = chat_for(c);
  auto r = chat->Complete(CancellationToken(), hello());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "[mock:m] hello");
  // Tokens are characters here: "s" and "hello" make 6, and "[mock:m] hello" makes 8 + 1 + 5 = 14.
  EXPECT_EQ(r->prompt_tokens, 6);
  EXPECT_EQ(r->output_tokens, 14);
  EXPECT_EQ(r->total_tokens, 20);

  Collected got;
  ASSERT_TRUE(chat->Stream(CancellationToken(), hello(), got.cb()));
  // The answer is cut before the space, so the pieces join without loss, and an empty chunk marks
  // the end.
  ASSERT_EQ(got.chunks.size(), 3u);
  EXPECT_EQ(got.chunks[0].delta, "[mock:m]");
  EXPECT_EQ(got.chunks[1].delta, " hello");
  EXPECT_TRUE(got.chunks[2].done);
  EXPECT_EQ(got.chunks[2].delta, "");

  // With no user message there is nothing to echo, and the prefix with its trailing space remains.
  CompletionRequest none;
  none.messages = {{"system", "only"}};
  EXPECT_EQ(chat->Complete(CancellationToken(), none)->content, "[mock:m] ");
}

TEST(MockChat, CallbackErrorStopsTheStream) {
  Config c;
  c.provider = "mock";
  c.model = "m";
  int calls = 0;
  // The stream has three chunks to give, but the error from the first call ends it: no further
  // text and no done chunk follow.
  auto s = chat_for(c)->Stream(CancellationToken(), hello(), [&](const StreamChunk&) -> Status {
    ++calls;
    return fail("client gone");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "client gone");
  EXPECT_EQ(calls, 1);
}

// The checks run in a fixed order, and each step below repairs the previous complaint to reach the
// next one. The mock needs a model but no key. The provider name is compared with its case, so
// "Mock" is treated as a real provider and asked for a key.
TEST(NewChat, ConstructionRules) {
  Config c;
  EXPECT_EQ(NewChat(nullptr).error().text(), "llm config is nil");
  c.provider = "mock";
  EXPECT_EQ(NewChat(&c).error().text(), "model is required");
  c.model = "m";
  EXPECT_TRUE(NewChat(&c));
  c.provider = "Mock";  // not the fake provider
  EXPECT_EQ(NewChat(&c).error().text(), "api_key is required");
  c.api_key = "k";
  c.proxy = "ftp://h:1";
  EXPECT_EQ(NewChat(&c).error().text(), "proxy scheme must be http, https, socks5, or socks5h");
}

TEST(OpenAIChat, CompleteSendsTheRequestAndReadsUsage) {
  FakeProvider fake;
  auto chat = chat_for(openai_config(fake));
  auto req = hello();
  req.messages.push_back({"assistant", "other roles travel as user"});
  req.max_tokens = 16;
  req.temperature = 0.7f;
  auto r = chat->Complete(CancellationToken(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->content, "echo: other roles travel as user");
  EXPECT_EQ(r->prompt_tokens, 3);
  EXPECT_EQ(r->output_tokens, 5);
  EXPECT_EQ(r->total_tokens, 8);

  auto sent = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test-key-123456");
  auto body = sent[0].json();
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["messages"][2]["role"], "user");
  // A whole answer is limited by max_completion_tokens, whereas a stream uses max_tokens; the
  // stream test below checks the opposite pair.
  EXPECT_EQ(body["max_completion_tokens"], 16);
  EXPECT_FALSE(body.contains("max_tokens"));
  // 0.7f widened to double is about 0.69999999, which would fail here. The client has to write the
  // float in its short decimal form.
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  // Options left unset are omitted from the body, not sent as zero, since a zero would be a
  // setting of its own.
  for (const char* k : {"top_p", "frequency_penalty", "presence_penalty", "stream"})
    EXPECT_FALSE(body.contains(k)) << k;
}

TEST(OpenAIChat, OversizedAnswersAndEventLinesFail) {
  FakeProvider fake;
  // A whole answer over the cap, and an event line that never ends.
  std::string huge = "{\"pad\":\"" + std::string(kMaxAnswerBytes, 'a') + "\"}";
  // The padding alone fills the cap and the JSON around it adds 10 bytes, so the body is just over
  // the limit.
  fake.on("POST", "/v1/chat/completions", FakeProvider::Raw(200, huge, "application/json"));
  auto r = chat_for(openai_config(fake))->Complete(CancellationToken(), hello());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("response body too large"), std::string::npos) << r.error().text();

  // A piece has 1048576 + 6 bytes, so four of them make 4194328 and cross the limit of 4194304. No
  // line feed arrives before that, and the client must give up instead of buffering on.
  std::string endless = "data: " + std::string(kMaxEventLineBytes / 4, 'b');
  fake.on("POST", "/v1/chat/completions", fake.Pieces({endless, endless, endless, endless, endless, "\n\n"}));
  Collected got;
  auto s = chat_for(openai_config(fake))->Stream(CancellationToken(), hello(), got.cb());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "[openai/unknown] read stream: an event line is longer than 4194304 bytes");
  EXPECT_TRUE(got.chunks.empty());
}

// A 200 answer with no choices is an error, not an empty text, so a caller does not mistake it for
// a reply.
TEST(OpenAIChat, CompleteWithoutChoicesFails) {
  FakeProvider fake;
  fake.on("POST", "/v1/chat/completions", FakeProvider::Json(200, {{"choices", nlohmann::json::array()}}));
  auto r = chat_for(openai_config(fake))->Complete(CancellationToken(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "empty choices");
}

TEST(OpenAIChat, StreamJoinsPiecesSplitAcrossReads) {
  FakeProvider fake;
  auto chat = chat_for(openai_config(fake));
  auto req = hello();
  req.max_tokens = 9;
  Collected got;
  auto s = chat->Stream(CancellationToken(), req, got.cb());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(got.text(), "Hello, 世界!");
  // Three pieces of text and the done chunk.
  ASSERT_EQ(got.chunks.size(), 4u);  // the empty event is skipped
  EXPECT_TRUE(got.chunks.back().done);
  auto body = fake.requests_to("/v1/chat/completions")[0].json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 9);
  EXPECT_FALSE(body.contains("max_completion_tokens"));
  EXPECT_FALSE(body.contains("stream_options"));
}

TEST(OpenAIChat, StreamEndsWithoutDoneMarkAndWithCarriageReturns) {
  FakeProvider fake;
  // Delta returns a ready event. Dropping 6 characters at the front and 8 in total strips "data: "
  // and the two line feeds, leaving the JSON for the CRLF version.
  std::string e = FakeProvider::Delta("甲乙");
  // A three-byte character cut between reads, CRLF line ends, no [DONE].
  std::string crlf = "data: " + e.substr(6, e.size() - 8) + "\r\n\r\n";
  // find gives the first byte of the character, so adding 1 leaves one byte in the first read and
  // two in the second. Text must not be decoded before its line is complete.
  size_t cut = crlf.find("甲") + 1;
  fake.on("POST", "/v1/chat/completions", fake.Pieces({crlf.substr(0, cut), crlf.substr(cut)}));
  Collected got;
  ASSERT_TRUE(chat_for(openai_config(fake))->Stream(CancellationToken(), hello(), got.cb()));
  EXPECT_EQ(got.text(), "甲乙");
  // The end of the body counts as the end of the answer, so the done chunk comes even without the
  // mark.
  EXPECT_TRUE(got.chunks.back().done);
}

// A line cut between reads anywhere (within "data:", at its line feed, in a
// character, beside a carriage return) reads as the same events.
TEST(OpenAIChat, StreamReadsTheSameWhereverAReadCuts) {
  FakeProvider fake;
  auto chat = chat_for(openai_config(fake));
  std::string d1 = FakeProvider::Delta("甲");
  std::string d2 = FakeProvider::Delta("b\\n");
  // Mixes a comment line, an event with CRLF ends, a named event with an empty object, a plain
  // event and the end mark. Two of them carry text, so three chunks are expected with the done
  // one.
  std::string all = ": keep-alive\n\n" + d1.substr(0, d1.size() - 2) + "\r\n\r\nevent: ping\ndata: {}\n\n" + d2 +
                    "data: [DONE]\n\n";
  // Starts at 1 and stops before the size, so both pieces hold at least one byte.
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    // The pause between the pieces makes them likely to arrive as separate reads. It is kept at 1
    // ms because the loop runs once for nearly every byte.
    fake.on("POST", "/v1/chat/completions",
            fake.Pieces({all.substr(0, cut), all.substr(cut)}, std::chrono::milliseconds(1)));
    Collected got;
    auto s = chat->Stream(CancellationToken(), hello(), got.cb());
    ASSERT_TRUE(s) << "cut " << cut << ": " << s.error().text();
    ASSERT_EQ(got.chunks.size(), 3u) << "cut " << cut;
    EXPECT_EQ(got.text(), "甲b\\n") << "cut " << cut;
  }
}

// An error from the callback must not be wrapped as a provider failure. The empty detail lets the
// caller recognise its own error.
TEST(OpenAIChat, StreamCallbackErrorIsReturnedUnchanged) {
  FakeProvider fake;
  auto s = chat_for(openai_config(fake))->Stream(CancellationToken(), hello(), [](const StreamChunk&) -> Status {
    return fail("writer closed");
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "writer closed");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.error().detail));
}

// Streams cut at [DONE] leave their connection to the next request.
TEST(OpenAIChat, StreamsReuseTheProviderConnection) {
  FakeProvider fake;
  auto chat = chat_for(openai_config(fake));
  // The same client is used for the three streams; one connection for three requests shows that it
  // is kept between them.
  for (int i = 0; i < 3; ++i) {
    Collected got;
    ASSERT_TRUE(chat->Stream(CancellationToken(), hello(), got.cb()));
    EXPECT_EQ(got.text(), "Hello, 世界!");
  }
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), 3u);
  EXPECT_EQ(fake.connections_to("/v1/chat/completions"), 1u);
}

// What a provider does after [DONE] neither holds the stream nor reaches
// the next request, which gets its own answer whole.
TEST(OpenAIChat, WhatFollowsDoneNeverReachesTheNextStream) {
  // A complete answer with its end mark. What differs between the cases is what the server does
  // next.
  const std::string done = FakeProvider::Delta("first") + "data: [DONE]\n\n";
  struct Case {
    const char* what;
    // Builds the handler from the case's own FakeProvider, since Stall and Pieces are called on
    // the object that will serve the answer.
    std::function<FakeProvider::Handler(FakeProvider&)> answer;
    std::size_t connections;  // for both streams: 1 when the first one's was kept
  };
  // The connection can be kept only if the rest of the answer can be read to its end. Garbage
  // followed by a proper end allows that and gives 1; an answer left open or cut off forces a new
  // connection and gives 2.
  const Case cases[] = {
      {"keeps the answer open", [&](FakeProvider& f) { return f.Stall({done}, std::chrono::seconds(30)); }, 2},
      {"sends garbage",
       [&](FakeProvider& f) {
         return f.Pieces({done, "data: {no json\n\n\x01\xff" + FakeProvider::Delta("late")});
       },
       1},
      {"closes without ending the answer",
       [&](FakeProvider&) -> FakeProvider::Handler {
         // done is captured by value here and again below, because the content provider runs after
         // this handler has returned.
         return [done](const httplib::Request&, httplib::Response& res) {
           res.set_chunked_content_provider("text/event-stream", [done](size_t, httplib::DataSink& sink) {
             sink.write(done.data(), done.size());
             return false;  // the server drops the connection here
           });
         };
       },
       2},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    auto chat = chat_for(openai_config(fake));
    fake.on("POST", "/v1/chat/completions", c.answer(fake));
    Collected got;
    // The open answer stalls for 30 seconds, so finishing within 5 shows that the stream returns
    // at [DONE] and does not wait for the server.
    auto t0 = std::chrono::steady_clock::now();
    auto s = chat->Stream(CancellationToken(), hello(), got.cb());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.what;
    ASSERT_TRUE(s) << c.what << ": " << s.error().text();
    EXPECT_EQ(got.text(), "first") << c.what;
    EXPECT_TRUE(got.chunks.back().done) << c.what;

    fake.on("POST", "/v1/chat/completions",
            fake.Pieces({FakeProvider::Delta("second"), FakeProvider::Delta(" whole"), "data: [DONE]\n\n"}));
    Collected next;
    ASSERT_TRUE(chat->Stream(CancellationToken(), hello(), next.cb())) << c.what;
    EXPECT_EQ(next.text(), "second whole") << c.what;
    // Two pieces and the done chunk. A leftover "late" from the previous answer would appear as an
    // extra one.
    ASSERT_EQ(next.chunks.size(), 3u) << c.what;
    EXPECT_EQ(fake.connections_to("/v1/chat/completions"), c.connections) << c.what;
  }
}

TEST(OpenAIChat, StreamStallEndsWithTimeoutAfterPieces) {
  FakeProvider fake;
  fake.on("POST", "/v1/chat/completions", fake.Stall({FakeProvider::Delta("part")}, std::chrono::seconds(5)));
  Config c = openai_config(fake);
  auto chat = chat_for(c);
  Collected got;
  // The HTTP client's overall limit, shortened from 60 s for the test.
  auto ctx = CancellationToken().with_timeout(std::chrono::milliseconds(700));
  // The server sends one piece and then stays silent for 5 seconds, so the 700 ms limit strikes in
  // the middle of the stream. The piece already delivered stays delivered, and no done chunk
  // follows it.
  auto s = chat->Stream(ctx, hello(), got.cb());
  ASSERT_FALSE(s);
  APIError a = AsAPIError(s.error());
  EXPECT_EQ(a.kind, "timeout");
  EXPECT_EQ(a.code, 5992);
  EXPECT_EQ(a.provider, "openai");
  ASSERT_EQ(got.chunks.size(), 1u);
  EXPECT_EQ(got.chunks[0].delta, "part");
  EXPECT_FALSE(got.chunks[0].done);
}

TEST(OpenAIChat, CancelledContextIsTimeoutKind) {
  FakeProvider fake;
  fake.on("POST", "/v1/chat/completions", fake.Stall({}, std::chrono::seconds(5)));
  CancellationToken tok;
  // A copy shares its state with the original, so cancelling tok in the thread also stops the call
  // that holds ctx.
  auto ctx = tok;
  std::thread t([tok] {
    // Gives the request time to go out, so that the cancellation meets a call in progress rather
    // than one not yet begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tok.cancel();
  });
  auto r = chat_for(openai_config(fake))->Complete(ctx, hello());
  // Joined before the ASSERT below: leaving the test with a joinable thread would terminate the
  // program.
  t.join();
  ASSERT_FALSE(r);
  APIError a = AsAPIError(r.error());
  EXPECT_EQ(a.message, "request canceled");
  // Cancelling shares code 5992 with the timeout above; the message tells the two apart.
  EXPECT_EQ(a.code, 5992);
}

TEST(OpenAIChat, ProviderFailuresAreClassified) {
  // The status picks kind and code: 500, 502 and 503 share 5031, 504 has its own 5041, and both
  // sorts of 429 give 4291. The text comes from the error object or error string; without one it
  // shows the status or the raw body.
  struct Case {
    const char* name;
    FakeProvider::Handler answer;
    const char* kind;
    int code;
    const char* text_part;
  } cases[] = {
      {"401 object", FakeProvider::ErrorObject(401, "Incorrect API key provided"), "auth", 4011,
       "[openai/auth] Incorrect API key provided"},
      {"403", FakeProvider::ErrorObject(403, "region blocked"), "forbidden", 4013, "region blocked"},
      {"429 rate", FakeProvider::ErrorObject(429, "Rate limit reached", "requests"), "rate_limited", 4291,
       "Rate limit reached"},
      {"429 quota", FakeProvider::ErrorObject(429, "You exceeded your current quota", "insufficient_quota"),
       "rate_limited", 4291, "current quota"},
      {"500 not json", FakeProvider::Raw(500, "<html>oops</html>", "text/html"), "server_busy", 5031,
       "error, status code: 500, status: 500 Internal Server Error, message: "},
      {"503", FakeProvider::Raw(503, "busy"), "server_busy", 5031, "body: busy"},
      {"504", FakeProvider::ErrorObject(504, "upstream slow"), "upstream_to", 5041,
       "[openai/upstream_to] upstream slow"},
      {"400 string error", FakeProvider::Json(400, {{"error", "bad model"}}), "invalid_input", 400, "bad model"},
      {"json without error", FakeProvider::Json(502, {{"detail", "x"}}), "server_busy", 5031, "body: {\"detail\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.on("POST", "/v1/chat/completions", c.answer);
    auto chat = chat_for(openai_config(fake));
    auto r = chat->Complete(CancellationToken(), hello());
    ASSERT_FALSE(r);
    APIError a = AsAPIError(r.error());
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.code, c.code);
    EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << r.error().text();
    // The stream meets the same answer when it opens.
    auto s = chat->Stream(CancellationToken(), hello(), [](const StreamChunk&) -> Status { return {}; });
    ASSERT_FALSE(s);
    EXPECT_EQ(AsAPIError(s.error()).code, c.code);
  }
}

TEST(OpenAIChat, UnreachableProviderIsNetworkKind) {
  int port;
  {
    // Lives just long enough to learn a port. After the block nothing listens there, so connecting
    // fails without a server having to misbehave.
    FakeProvider gone;
    port = gone.port();
  }
  Config c;
  c.provider = "deepseek";
  c.model = "m";
  c.api_key = "sk-unreachable-000";
  c.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto r = chat_for(c)->Complete(CancellationToken(), hello());
  ASSERT_FALSE(r);
  APIError a = AsAPIError(r.error());
  EXPECT_EQ(a.kind, "network");
  EXPECT_EQ(a.provider, "deepseek");
  // Checks the text up to the colon, because the reason after it comes from the system and can
  // differ between platforms.
  EXPECT_NE(a.message.find("Post \"http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions\": "),
            std::string::npos)
      << a.message;
}

TEST(OpenAIChat, KeyEchoedByProviderNeverLeavesInErrors) {
  FakeProvider fake;
  const std::string key = "sk-very-secret-key-987654";
  // Plays a provider that repeats the Authorization header in plain text, which would otherwise
  // travel on into the error message.
  fake.on("POST", "/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 401;
    res.set_content("denied for " + req.get_header_value("Authorization"), "text/plain");
  });
  auto chat = chat_for(openai_config(fake, key));
  auto r = chat->Complete(CancellationToken(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find(key), std::string::npos) << r.error().text();
  // The masked key keeps its first and last four characters, "sk-v" and "7654", enough to
  // recognise which key was used.
  EXPECT_NE(r.error().text().find("denied for Bearer sk-v****7654"), std::string::npos);
  // Stream builds its error on its own path, so the masking is checked there as well.
  auto s = chat->Stream(CancellationToken(), hello(), [](const StreamChunk&) -> Status { return {}; });
  EXPECT_EQ(s.error().text().find(key), std::string::npos);
}

TEST(OpenAIChat, RedirectKeepsTheKeyAtHome) {
  FakeProvider target;
  FakeProvider origin;
  std::string to = target.base() + "/chat/completions";
  origin.on("POST", "/v1/chat/completions", [to](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", to);
  });
  auto r = chat_for(openai_config(origin))->Complete(CancellationToken(), hello());
  ASSERT_TRUE(r) << r.error().text();
  auto got = target.requests_to("/v1/chat/completions");
  ASSERT_EQ(got.size(), 1u);
  // header() gives an empty string here: the request was followed but went without the key.
  EXPECT_EQ(got[0].header("Authorization"), "");

  // Only http and https are followed.
  FakeProvider odd;
  odd.on("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  auto f = chat_for(openai_config(odd))->Complete(CancellationToken(), hello());
  ASSERT_FALSE(f);
}

}  // namespace
