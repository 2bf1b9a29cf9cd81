#include <gtest/gtest.h>

#include "internal/llm/config.hpp"
#include "internal/llm/http.hpp"

using namespace velmora::kb::llm;

namespace {

TEST(LlmConfig, MaskCountsCodePoints) {
  EXPECT_EQ(MaskKey(""), "****");
  EXPECT_EQ(MaskKey("12345678"), "****");
  EXPECT_EQ(MaskKey("123456789"), "1234****6789");
  EXPECT_EQ(MaskKey("密钥密钥密钥密钥"), "****");  // 8 code points, 24 bytes
  EXPECT_EQ(MaskKey("一二三四五六七八九"), "一二三四****六七八九");
}

TEST(LlmConfig, SafeFormNeverHoldsKeys) {
  Config c;
  c.id = "llm_x";
  c.api_key = "sk-chat-secret-1";
  c.embed_api_key = "sk-embed-secret-2";
  c.image_api_key = "sk-image-secret-3";
  auto j = toSafe(c);
  std::string dump = j.dump();
  for (const char* k : {"api_key", "embed_api_key", "image_api_key"}) EXPECT_FALSE(j.contains(k)) << k;
  for (const char* secret : {"sk-chat-secret-1", "sk-embed-secret-2", "sk-image-secret-3"})
    EXPECT_EQ(dump.find(secret), std::string::npos);
  EXPECT_EQ(j["api_key_masked"], "sk-c****et-1");
  EXPECT_FALSE(j.contains("proxy"));  // left out when empty
  c.proxy = "socks5://u:p@h:1";
  EXPECT_TRUE(toSafe(c).contains("proxy"));
}

TEST(LlmConfig, NormalizeBaseURL) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/v1/embeddings///", "https://h/v1"},
      {"https://h/v1/chat/completions", "https://h/v1"},
      {"https://h/v1/chat/completions/", "https://h/v1"},
      {"https://h/v1/", "https://h/v1"},
      {"https://h/v1", "https://h/v1"},
      {"https://h/completions", "https://h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBaseURL(c.in), c.out) << c.in;
}

TEST(LlmHttpClient, ProxyForms) {
  struct Case {
    const char* proxy;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"   ", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"HTTP://127.0.0.1:8080", nullptr},
      {"https://user:p%40ss@proxy.example:443", nullptr},
      {"  socks5://127.0.0.1:1080  ", nullptr},
      {"SOCKS5H://u:p@127.0.0.1:1080", nullptr},
      {"ftp://127.0.0.1:21", "proxy scheme must be http, https, socks5, or socks5h"},
      {"http://", "proxy is invalid"},
      {"not a url", "proxy is invalid"},
      {"localhost:8080", "proxy is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto h = NewHTTPClient(c.proxy);
    if (!c.error) {
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(h->timeout.count(), 60000);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text(), c.error);
    }
  }
}

TEST(LlmHttpClient, RedactionHidesUserInformation) {
  struct Case {
    const char* proxy;
    const char* shown;
    bool has_user_info;
  };
  const Case cases[] = {
      {"http://user:p%40%3A@h:1", "http://user:****@h:1", true}, {" socks5://h:1 ", "socks5://h:1", false},
      {"socks5://secret@h:1", "socks5://****@h:1", true},  // a user name alone may be the secret
      {"http://user:@h:1", "http://user:****@h:1", true},        {"http://h:1/a@b", "http://h:1/a@b", false},
      {"\u3000http://u:pw@h:1", "http://u:****@h:1", true},  // ideographic space around
  };
  for (const auto& c : cases) {
    std::string proxy = c.proxy;
    EXPECT_EQ(RedactProxy(proxy), c.shown) << c.proxy;
    EXPECT_EQ(HasUserInfo(proxy), c.has_user_info) << c.proxy;
  }
  EXPECT_EQ(RedactURL("https://u:secret@h/v1/x?q=1"), "https://h/v1/x?q=1");
  EXPECT_EQ(RedactURL("https://token@h/v1"), "https://h/v1");
  EXPECT_EQ(RedactURL("https://h/a@b"), "https://h/a@b");
}

}  // namespace
