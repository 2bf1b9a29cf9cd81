// The request forms against a recording server, the client value, the
// endpoints and the query texts.
#include <gtest/gtest.h>

#include "recording_server.hpp"
#include "shell/sidecars/client.hpp"
#include "shell/state/app_state.hpp"
#include "shell/state/kb_endpoint.hpp"

namespace velmora::shell {
namespace {

using test::RecordingServer;

TEST(RequestForms, MethodTargetHeadersBody) {
  RecordingServer srv;
  DaemonClient c = new_daemon_client(srv.port(), "tok-1");
  // Set once for the four forms that follow; each of them reads this same envelope.
  srv.answer(200, R"({"code":0,"msg":"","data":{"k":1}})");

  auto g = get_json(c, "/api/v1/x");
  ASSERT_TRUE(g.has_value()) << g.error().message_text();
  // The first * opens the result, the second the envelope's data, which an answer may leave out.
  EXPECT_EQ((**g)["k"], 1);
  auto r = srv.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/x");
  EXPECT_EQ(r.header("Authorization"), "tok-1");
  EXPECT_EQ(r.body, "");

  ASSERT_TRUE(delete_json(c, "/a/7").has_value());
  EXPECT_EQ(srv.last().method, "DELETE");
  EXPECT_EQ(srv.last().target, "/a/7");

  nlohmann::json body = {{"b", "中"}, {"a", 1}};
  ASSERT_TRUE(post_json(c, "/p", body).has_value());
  r = srv.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"a":1,"b":"中"})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "tok-1");

  ASSERT_TRUE(put_json(c, "/u", body).has_value());
  EXPECT_EQ(srv.last().method, "PUT");
  EXPECT_EQ(srv.last().header("Content-Type"), "application/json");

  // Code 200 here, 0 above: both count as success.
  srv.answer(200, R"({"code":200,"msg":"","data":"https://img/1.png"})");
  auto up = post_multipart(c, "/upload", {MultipartPart{"file", "PNGDATA", "a.png", "image/png"}});
  ASSERT_TRUE(up.has_value()) << up.error().message_text();
  EXPECT_EQ(**up, "https://img/1.png");
  r = srv.last();
  EXPECT_EQ(r.method, "POST");
  // Only the start is compared, since the boundary after it is the sender's choice.
  EXPECT_TRUE(r.header("Content-Type").starts_with("multipart/form-data; boundary=")) << r.header("Content-Type");
  // Asserted first, because the lines below dereference what find returns, which must not be the
  // end.
  ASSERT_EQ(r.files.count("file"), 1u);
  EXPECT_EQ(r.files.find("file")->second.content, "PNGDATA");
  EXPECT_EQ(r.files.find("file")->second.filename, "a.png");
  EXPECT_EQ(r.files.find("file")->second.content_type, "image/png");

  auto proxy = post_json_proxy_url(c, "/x/auth", std::string("socks5://h:1"));
  ASSERT_TRUE(proxy.has_value());
  EXPECT_EQ(srv.last().body, R"({"proxy":"socks5://h:1"})");
}

TEST(RequestForms, QueryForm) {
  RecordingServer srv;
  DaemonClient c = new_daemon_client(srv.port(), "t");
  struct Q {
    const char* path;
    const char* query;
    const char* target;
  };
  // A path without a leading slash gets one, so "x" becomes "/x?a=1", while "//x" is kept with
  // both. An empty query adds no "?".
  const Q cases[] = {
      {"/x", "a=1", "/x?a=1"},
      {"x", "a=1", "/x?a=1"},
      {"//x", "a=1", "//x?a=1"},
      {"/x", "", "/x"},
  };
  for (const auto& q : cases) {
    ASSERT_TRUE(get_json_with_query(c, q.path, q.query).has_value());
    EXPECT_EQ(srv.last().target, q.target) << q.path << " " << q.query;
    EXPECT_EQ(srv.last().method, "GET");
  }
}

TEST(RequestForms, AnswersJudgedByEnvelopeAlone) {
  RecordingServer srv;
  DaemonClient c = new_daemon_client(srv.port(), "t");
  struct A {
    int status;
    const char* body;
    const char* content_type;
    bool ok;
    const char* message;  // exact message, or prefix when it ends in '*'
  };
  // The HTTP status and content type have no say. Status 401 with code 0 succeeds and yields [1],
  // while status 200 with code 201 fails, here with an empty message.
  const A cases[] = {
      {500, R"({"code":500,"msg":"boom"})", "application/json", false, "boom"},
      {401, R"({"code":0,"msg":"","data":[1]})", "application/json", true, nullptr},
      {200, R"({"code":201,"msg":""})", "application/json", false, ""},
      {502, "<html><body>bad gateway</body></html>", "text/html", false,
       "响应解析失败: expected value at line 1 column 1"},
      {200, "", "text/plain", false, "响应解析失败: EOF while parsing a value at line 1 column 0"},
      {200, R"({"code":"200","msg":""})", "application/json", false, "响应解析失败: invalid type: string*"},
      {200, "{\"code\":0,\"msg\":\"\"}\n", "application/json", true, nullptr},
      {200, R"({"code":0,"msg":""} 1)", "application/json", false, "响应解析失败: trailing characters*"},
      {404, R"({"code":404,"msg":"没有","data":"not a list"})", "application/json", false, "没有"},
  };
  for (const auto& a : cases) {
    srv.answer(a.status, a.body, a.content_type);
    // Asks for a list of numbers in each row. The last row's data is a string, yet its message is
    // the envelope's own, so a failing code is judged before the data's type matters.
    auto r = get_json<std::vector<int>>(c, "/r");
    ASSERT_EQ(r.has_value(), a.ok) << a.body;
    // Rows that succeed carry a null message, so they must leave the loop before a std::string is
    // built from it.
    if (a.ok) continue;
    std::string m = r.error().message_text();
    std::string want = a.message;
    // The empty check comes first because back() needs a character, and the row with code 201
    // expects an empty message.
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_TRUE(m.starts_with(want)) << m;
    } else {
      EXPECT_EQ(m, want);
    }
  }
}

TEST(RequestForms, BodyTextDecoding) {
  RecordingServer srv;
  DaemonClient c = new_daemon_client(srv.port(), "t");
  // UTF-16LE with a byte-order mark.
  std::string u16 = "\xFF\xFE";
  // Each ASCII character becomes its own byte followed by a zero byte: "{" turns into 7B 00.
  for (char ch : std::string(R"({"code":0,"msg":"","data":"ok"})")) {
    u16.push_back(ch);
    u16.push_back('\0');
  }
  // The content type names no charset, so the byte-order mark alone tells the encoding.
  srv.answer(200, u16, "application/json");
  auto r = get_json<std::string>(c, "/x");
  ASSERT_TRUE(r.has_value()) << r.error().message_text();
  EXPECT_EQ(**r, "ok");
  // Latin-1 named by the charset; invalid UTF-8 otherwise becomes U+FFFD.
  srv.answer(200, "{\"code\":0,\"msg\":\"\",\"data\":\"caf\xE9\"}", "application/json; charset=ISO-8859-1");
  r = get_json<std::string>(c, "/x");
  ASSERT_TRUE(r.has_value()) << r.error().message_text();
  // The single byte E9 is é in Latin-1 and arrives here as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(**r, "café");
  srv.answer(200, "{\"code\":0,\"msg\":\"\",\"data\":\"a\xFF\"}", "application/json");
  r = get_json<std::string>(c, "/x");
  ASSERT_TRUE(r.has_value()) << r.error().message_text();
  // EF BF BD is U+FFFD in UTF-8. Only the bad byte is replaced; the "a" before it stays and the
  // answer still parses.
  EXPECT_EQ(**r, "a\xEF\xBF\xBD");
}

TEST(RequestForms, TransportFailures) {
  std::uint16_t port;
  {
    // Made only to learn a port number. The server is destroyed at the closing brace, so the calls
    // below find nothing listening there.
    RecordingServer gone;
    port = gone.port();
  }
  DaemonClient c = new_daemon_client(port, "t");
  // error() is taken without a check, which is valid only because each of these calls has to fail.
  auto forms = {
      get_json(c, "/x").error().message_text(),
      get_json_with_query(c, "/x", "a=1").error().message_text(),
      delete_json(c, "/x").error().message_text(),
      post_json(c, "/x", nlohmann::json::object()).error().message_text(),
      put_json(c, "/x", nlohmann::json::object()).error().message_text(),
      post_multipart(c, "/x", {}).error().message_text(),
  };
  for (const auto& m : forms) {
    EXPECT_TRUE(m.starts_with("请求失败: error sending request for url (http://127.0.0.1:")) << m;
    EXPECT_NE(m.find("/x"), std::string::npos) << m;
  }
}

TEST(RequestForms, TokenWithControlCharactersIsRefused) {
  RecordingServer srv;
  // The line break stands in the middle of the token, so trimming the ends does not remove it.
  // Sent as it is, it would end the Authorization line and begin another header.
  DaemonClient c = new_daemon_client(srv.port(), "abc\r\nX-Injected: 1");
  auto r = get_json(c, "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message_text().starts_with("请求失败: builder error")) << r.error().message_text();
  // The refusal comes while the request is being built, so nothing reaches the server.
  EXPECT_TRUE(srv.requests().empty());
}

TEST(RequestForms, PageTextStaysInsideItsSegment) {
  RecordingServer srv;
  DaemonClient c = new_daemon_client(srv.port(), "t");
  ASSERT_TRUE(get_json(c, "/kb/" + path_segment("a/../b?c=1#x")).has_value());
  // "/", "?" and "#" are escaped, so they cannot end the segment or begin a query. The dots stay
  // as they are, since without bare slashes around them ".." is no path step.
  EXPECT_EQ(srv.last().target, "/kb/a%2F..%2Fb%3Fc%3D1%23x");
  ASSERT_TRUE(get_json_with_query(c, "/s", build_query(push_query_text({}, "q", std::string("a b&c=d#e")))));
  // A space becomes %20 and not "+", and "&", "=" and "#" inside the value cannot split the query.
  EXPECT_EQ(srv.last().target, "/s?q=a%20b%26c%3Dd%23e");
}

TEST(ClientValue, TokenTrimmedAndBase) {
  EXPECT_EQ(new_daemon_client(8910, "x").base_url, "http://127.0.0.1:8910");
  EXPECT_EQ(new_daemon_client(1, "tok\n").token, "tok");
  // U+3000 is the ideographic space, so trimming covers more than ASCII blanks.
  EXPECT_EQ(new_daemon_client(1, "\u3000tok \t").token, "tok");
  EXPECT_EQ(new_daemon_client(1, " \n ").token, "");
}

TEST(ClientValue, FromState) {
  AppState st;
  auto none = daemon_client_from_state(st);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), AppError::Kind::ServerNotStarted);
  // The lock lives until the end of this statement, so the next call can take it again.
  st.backend.lock()->auth = "tk";
  auto c = daemon_client_from_state(st);
  ASSERT_TRUE(c.has_value());
  // No port has been set yet, so the base falls back to 8910; a token alone is enough for a
  // client.
  EXPECT_EQ(c->base_url, "http://127.0.0.1:8910");
  st.backend.lock()->port = 4000;
  EXPECT_EQ(daemon_client_from_state(st)->base_url, "http://127.0.0.1:4000");
  st.backend.lock()->auth = "";
  EXPECT_TRUE(daemon_client_from_state(st).has_value());  // empty counts as present
}

TEST(ClientValue, KbEndpoint) {
  AppState st;
  EXPECT_EQ(kb_endpoint(st).error().message_text(), "知识库服务未就绪，请稍候重试");
  // A port without a token gives the same text as having neither. With a token and no port,
  // further down, the text names the port, so the two cases are told apart.
  st.kb.lock()->port = 5;
  EXPECT_EQ(kb_endpoint(st).error().message_text(), "知识库服务未就绪，请稍候重试");
  // Puts back an empty value so that the port set above does not carry into the next case.
  st.kb.set(KbInfo{});
  st.kb.lock()->auth = "a";
  EXPECT_EQ(kb_endpoint(st).error().message_text(), "知识库端口未就绪");
  st.kb.lock()->port = 7;  // the lock was released on the failure path
  auto ok = kb_endpoint(st);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, 7);
  EXPECT_EQ(ok->second, "a");
}

TEST(QueryBuilders, Table) {
  QueryPairs q;
  // An absent value adds no pair at all, whereas false and 0 below are present values and are
  // written out.
  q = push_query_bool(q, "b", std::nullopt);
  EXPECT_TRUE(q.empty());
  q = push_query_bool(q, "b", false);
  // The extremes of both 64-bit types must come out digit for digit, with no detour through a
  // floating-point number.
  q = push_query_i64(q, "min", INT64_MIN);
  q = push_query_u64(q, "max", UINT64_MAX);
  q = push_query_u8(q, "u8", std::uint8_t{0});
  q = push_query_i32(q, "i", -5);
  q = push_query_u32(q, "u", std::nullopt);
  q = push_query_text(q, "t", std::string("中 &="));
  EXPECT_EQ(build_query(q), "b=false&min=-9223372036854775808&max=18446744073709551615&u8=0&i=-5&t=%E4%B8%AD%20%26%3D");
  // One pair for each id, in the given order and with repeats kept; an empty list adds nothing.
  EXPECT_EQ(build_query(push_query_u64_each({}, "ids", {3, 1, 3})), "ids=3&ids=1&ids=3");
  EXPECT_EQ(build_query(push_query_u64_each({}, "ids", {})), "");
}

}  // namespace
}  // namespace velmora::shell
