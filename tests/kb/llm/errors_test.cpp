#include <gtest/gtest.h>

#include "internal/llm/errors.hpp"

using namespace velmora::kb;
using namespace velmora::kb::llm;

namespace {

TEST(ProviderErrors, HttpStatusTable) {
  struct Case {
    int status;
    const char* kind;
    int code;
  } cases[] = {
      {400, "invalid_input", 400}, {401, "auth", 4011},         {402, "quota", 4012},        {403, "forbidden", 4013},
      {408, "timeout", 5992},      {418, "invalid_input", 400}, {429, "rate_limited", 4291}, {500, "server_busy", 5031},
      {502, "server_busy", 5031},  {503, "server_busy", 5031},  {504, "upstream_to", 5041},  {599, "server_busy", 5031},
      {301, "unknown", 500},       {200, "unknown", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Error e = WithDetail("x", ProviderFailure{c.status, "boom"});
    APIError a = AsAPIError(e);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.http, c.status);
    EXPECT_EQ(a.message, "boom");
  }
}

TEST(ProviderErrors, PlainTextTable) {
  struct Case {
    const char* text;
    const char* kind;
    int code;
  } cases[] = {
      {"Rate LIMIT reached", "rate_limited", 4291},
      {"got 401 and quota", "auth", 4011},
      {"Unauthorized", "auth", 4011},
      {"invalid API key", "auth", 4011},
      {"insufficient balance", "quota", 4012},
      {"status 429", "rate_limited", 4291},
      {"read Timeout", "timeout", 5992},
      {"connection reset", "unknown", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    APIError a = AsAPIError(Error(c.text));
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.text);  // case kept
    EXPECT_EQ(a.http, 0);
    EXPECT_EQ(a.provider, "");
  }
}

TEST(ProviderErrors, TextFormatAndWrapping) {
  Error e = WithDetail("x", ProviderFailure{504, "gateway slow"});
  Error wrapped = WrapProviderError("openai", e);
  EXPECT_EQ(wrapped.text(), "[openai/upstream_to] gateway slow");
  APIError a = AsAPIError(wrapped.wrap("chat"));  // found through an outer context
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.code, 5041);
  EXPECT_EQ(a.text(), "[openai/upstream_to] gateway slow");
  ASSERT_TRUE(a.cause);
  EXPECT_EQ(a.cause->text(), "x");

  // A provider is kept; a missing one is filled in; outer wrappers dropped.
  EXPECT_EQ(WrapProviderError("other", wrapped.wrap("outer")).text(), "[openai/upstream_to] gateway slow");
  Error bare = AsAPIError(Error("rate limit")).ToError();
  EXPECT_EQ(bare.text(), "[rate_limited] rate limit");
  EXPECT_EQ(WrapProviderError("qwen", bare).text(), "[qwen/rate_limited] rate limit");
}

TEST(ProviderErrors, ContextTransportAndStatusCauses) {
  EXPECT_EQ(AsAPIError(WithDetail("t", ContextFailure{true})).message, "request timeout");
  APIError c = AsAPIError(WithDetail("t", ContextFailure{false}));
  EXPECT_EQ(c.message, "request canceled");
  EXPECT_EQ(c.code, 5992);

  APIError t = AsAPIError(WithDetail("Post \"u\": slow", TransportFailure{"Post", "u", "slow", true}));
  EXPECT_EQ(t.kind, "timeout");
  EXPECT_EQ(t.message, "i/o timeout");
  APIError n = AsAPIError(WithDetail("Post \"u\": refused", TransportFailure{"Post", "u", "refused", false}));
  EXPECT_EQ(n.kind, "network");
  EXPECT_EQ(n.code, 5991);
  EXPECT_EQ(n.message, "Post \"u\": refused");

  APIError s = AsAPIError(WithDetail("x", StatusFailure{503, "503 Service Unavailable", "not JSON", "<html>"}));
  EXPECT_EQ(s.kind, "server_busy");
  EXPECT_EQ(s.message, "error, status code: 503, status: 503 Service Unavailable, message: not JSON, body: <html>");
}

}  // namespace
