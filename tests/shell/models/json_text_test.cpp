// JSON values kept as compact text.
#include <gtest/gtest.h>

#include "shell/models/json/json_text.hpp"

using namespace velmora::shell;

namespace {

TEST(JsonText, KeepsOneWellFormedValueCompact) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The first input holds a line feed between members, so white space outside strings goes while
  // the blank and the escaped quote in `x y\" z` stay. Repeated keys are both kept, and 100000
  // nested arrays must pass, so reading cannot depend on a small depth limit.
  const std::vector<Case> cases = {
      {" {\"a\" : [1, 2],\n \"b\":\"x y\\\" z\"} ", "{\"a\":[1,2],\"b\":\"x y\\\" z\"}"},
      {" {\"a\" : [1, 2]}\t", "{\"a\" : [1, 2]}"},  // on one line already: kept
      {"\"text\"", "\"text\""},
      {"-1.5e3", "-1.5e3"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {std::string(100000, '[') + std::string(100000, ']'), std::string(100000, '[') + std::string(100000, ']')},
      {"", std::nullopt},
      {"plain text", std::nullopt},
      {"{\"a\":1} {}", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"01", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    auto v = json_text_of(c.in);
    ASSERT_EQ(v.has_value(), c.out.has_value());
    if (v) {
      EXPECT_EQ(v->text, *c.out);
    }
  }
}

// With a repeated key the last value counts, so `msg` gives `last`, and the `msg` inside `nested`
// is not looked at. The id is the largest i64; one more gives no value.
TEST(JsonText, ReadsTopLevelMembersAsATreeWould) {
  auto v = *json_text_of(R"({"msg":"a","nested":{"msg":"inner","id":1},"msg":"last","id":9223372036854775807})");
  EXPECT_EQ(string_member(v, "msg"), "last");
  EXPECT_EQ(i64_member(v, "id"), 9223372036854775807);
  EXPECT_FALSE(string_member(v, "nested"));
  for (const char* text : {R"({"id":9223372036854775808})", R"({"id":1.0})", R"({"id":"1"})", R"([1])", R"("id")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(i64_member(*json_text_of(text), "id"));
  }
  EXPECT_EQ(string_member(*json_text_of(R"({"m\u0073g":"escaped key"})"), "msg"), "escaped key");
  EXPECT_TRUE(ObjectMembers(R"( {"a":1} )", {"a"}).whole_object());
  for (const char* text : {R"({"a":1} x)", R"({"a":1)", R"([1])", R"({"a":})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ObjectMembers(text, {"a"}).whole_object());
  }
}

}  // namespace
