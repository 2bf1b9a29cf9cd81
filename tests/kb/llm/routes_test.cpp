#include <gtest/gtest.h>

#include "fakes/fake_provider.hpp"
#include "internal/db/sqlite.hpp"
#include "llm_fixture.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "support/temp_home.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

const std::string kBase = "/api/v1/config/llm";

json mock_body() { return {{"provider", "mock"}, {"model", "mock-chat"}, {"embed_model", "mock-embedding"}}; }

TEST(LlmRoutes, GatedUntilTheMasterKeyIsSet) {
  ApiServer api(false);
  auto a = api.call("GET", kBase);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.code(), 425);
  EXPECT_EQ(a.msg(), "master key not set; call POST /api/v1/config/master-key first");
}

TEST(LlmRoutes, MasterKeyPostedAtOnceIsSealedExactlyOnce) {
  ApiServer api(false);
  // Blank in the Unicode sense: an ideographic space, a no-break space, a tab.
  auto blank = api.post("/api/v1/config/master-key", json{{"key", "\u3000\u00a0\t"}});
  EXPECT_EQ(blank.code(), 400);

  std::vector<std::string> keys;
  for (int i = 0; i < 8; ++i) keys.push_back("racing-master-key-" + std::to_string(i));
  std::vector<Answer> answers(keys.size());
  std::vector<std::thread> posters;
  for (size_t i = 0; i < keys.size(); ++i) {
    posters.emplace_back([&, i] { answers[i] = api.post("/api/v1/config/master-key", json{{"key", keys[i]}}); });
  }
  for (auto& t : posters) t.join();
  int winner = -1, ignored = 0;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].code() == 200) {
      EXPECT_EQ(winner, -1) << "two keys were taken";
      winner = static_cast<int>(i);
    } else if (answers[i].code() == 425 && answers[i].msg() == "master key already set; ignored") {
      ++ignored;
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(ignored, 7);

  // What is sealed now opens with the winner's key (derived from its complement).
  json body = mock_body();
  body["provider"] = "openai";
  body["api_key"] = "sk-sealed-under-the-winner";
  ASSERT_EQ(api.post(kBase, body).code(), 200);
  auto conn = api.pool()->acquire();
  auto st = (*conn)->prepare("SELECT api_key, api_key_salt, api_key_nonce FROM llm_configs");
  ASSERT_TRUE(st && *st->step());
  std::string complement = keys[winner];
  for (auto& c : complement) c = static_cast<char>(~c);
  auto opened = kb::cryptic::Decrypt(st->text(0), st->text(1), st->text(2), complement);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, "sk-sealed-under-the-winner");
}

TEST(LlmRoutes, CreateListReadActivateDelete) {
  ApiServer api;
  auto empty = api.call("GET", kBase);
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.data(), json::array());
  EXPECT_EQ(api.call("GET", kBase + "/latest").code(), 404);

  auto first = api.post(kBase, mock_body());
  ASSERT_EQ(first.code(), 200) << first.body;
  std::string id1 = first.data()["id"];
  EXPECT_TRUE(id1.starts_with("llm_"));
  EXPECT_EQ(first.data()["active"], true);
  EXPECT_EQ(first.data()["embed_dim"], 1536);
  EXPECT_EQ(first.data()["max_context"], 8192);
  EXPECT_EQ(first.data()["api_key_masked"], "****");

  json second_body = mock_body();
  second_body["embed_dim"] = 8;
  second_body["max_context"] = -5;
  auto second = api.post(kBase, second_body);
  ASSERT_EQ(second.code(), 200);
  std::string id2 = second.data()["id"];
  EXPECT_EQ(second.data()["max_context"], 8192);

  auto list = api.call("GET", kBase);
  ASSERT_EQ(list.data().size(), 2u);
  EXPECT_EQ(list.data()[0]["id"], id2);  // active first
  EXPECT_EQ(list.data()[1]["active"], false);

  auto act = api.call("POST", kBase + "/" + id1 + "/activate");
  EXPECT_EQ(act.data()["id"], id1);
  EXPECT_EQ(act.data()["active"], true);
  EXPECT_EQ(api.call("GET", kBase + "/latest").data()["id"], id1);
  // An unknown id changes nothing.
  EXPECT_EQ(api.call("POST", kBase + "/llm_nope/activate").code(), 404);
  EXPECT_EQ(api.call("GET", kBase + "/latest").data()["id"], id1);
  EXPECT_EQ(api.call("GET", kBase + "/llm_nope").msg(), "not found");

  // Deleting the active one leaves none active; latest is the newest.
  auto del = api.call("DELETE", kBase + "/" + id1);
  EXPECT_EQ(del.code(), 200);
  EXPECT_TRUE(del.data().is_null());
  auto latest = api.call("GET", kBase + "/latest");
  EXPECT_EQ(latest.data()["id"], id2);
  EXPECT_EQ(latest.data()["active"], false);
  EXPECT_EQ(api.call("DELETE", kBase + "/" + id1).code(), 404);
}

TEST(LlmRoutes, CreateValidation) {
  ApiServer api;
  struct Case {
    json body;
    int code;
    const char* msg;
  } cases[] = {
      {json{{"provider", "mock"}}, 400, "参数错误"},
      {json{{"provider", "mock"}, {"model", 5}}, 400, "参数错误"},
      {json{{"provider", "openai"}, {"model", "m"}, {"embed_model", "e"}}, 500, "api_key is required"},
      {json{{"provider", "mock"}, {"model", "m"}}, 500, "embed_model is required"},
      {json{{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}, {"embed_provider", "openai"}}, 500,
       "embed api_key is required"},
      {json{{"provider", "mock"},
            {"model", "m"},
            {"embed_model", "e"},
            {"image_provider", "openai"},
            {"image_model", "i"}},
       500, "image api_key is required"},
      {json{{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}, {"proxy", "ftp://h:1"}}, 500,
       "invalid proxy: proxy scheme must be http, https, socks5, or socks5h"},
      {json{{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}, {"proxy", "http://"}}, 500,
       "invalid proxy: proxy is invalid"},
      {json{{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}, {"embed_dim", 65537}}, 500,
       "embed_dim is too large: 65537"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = api.post(kBase, c.body);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.msg(), c.msg);
  }
  EXPECT_EQ(api.call("POST", kBase, "not json").code(), 400);
  EXPECT_EQ(api.call("GET", kBase).data().size(), 0u);
}

TEST(LlmRoutes, KeysAreSealedStoredAndNeverAnswered) {
  ApiServer api;
  const std::string chat_key = "sk-chat-0123456789abcdef", embed_key = "sk-embed-fedcba9876543210";
  const std::string proxy_pw = "pw@:/#%secret";
  json body{{"provider", "openai"},
            {"model", "gpt"},
            {"api_key", chat_key},
            {"embed_model", "emb"},
            {"embed_api_key", embed_key},
            {"image_model", "img"},
            {"proxy", "  socks5://user:pw%40%3A%2F%23%25secret@127.0.0.1:1080  "}};
  auto created = api.post(kBase, body);
  ASSERT_EQ(created.code(), 200) << created.body;
  std::string id = created.data()["id"];
  EXPECT_EQ(created.data()["api_key_masked"], "sk-c****cdef");
  EXPECT_EQ(created.data()["image_api_key_masked"], "sk-c****cdef");  // taken from the chat key
  EXPECT_EQ(created.data()["proxy"], "socks5://user:****@127.0.0.1:1080");

  std::vector<Answer> answers{created, api.call("GET", kBase), api.call("GET", kBase + "/latest"),
                              api.call("GET", kBase + "/" + id), api.call("POST", kBase + "/" + id + "/activate")};
  for (const auto& a : answers) {
    for (const std::string& secret : {chat_key, embed_key, std::string("pw%40%3A"), proxy_pw}) {
      EXPECT_EQ(a.body.find(secret), std::string::npos) << a.body;
    }
    EXPECT_EQ(a.body.find("\"api_key\""), std::string::npos);
    EXPECT_EQ(a.body.find("\"embed_api_key\""), std::string::npos);
    EXPECT_EQ(a.body.find("\"image_api_key\""), std::string::npos);
  }

  // Stored sealed: hex texts of the sealing, no plain key in the database.
  {
    auto conn = api.pool()->acquire();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare(
        "SELECT api_key, api_key_salt, api_key_nonce, embed_api_key, image_api_key, proxy FROM llm_configs");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0).size(), 2 * (chat_key.size() + 16));
    EXPECT_EQ(st->text(1).size(), 32u);
    EXPECT_EQ(st->text(2).size(), 24u);
    EXPECT_NE(st->text(0), st->text(4));  // sealed afresh each time
    // A proxy with credentials is sealed too (the answers above read it back).
    EXPECT_EQ(st->text(5).rfind("sealed:", 0), 0u) << st->text(5);
    EXPECT_EQ(st->text(5).find("secret"), std::string::npos);
    std::string db_file = read_text(api.home().data_dir() + "/kb.db") + read_text(api.home().data_dir() + "/kb.db-wal");
    EXPECT_EQ(db_file.find(chat_key), std::string::npos);
    EXPECT_EQ(db_file.find("pw%40%3A%2F%23%25secret"), std::string::npos);
  }

  // A row written with the proxy in plain text still reads.
  {
    auto c = api.pool()->acquire();
    ASSERT_TRUE((*c)->exec("UPDATE llm_configs SET proxy = 'http://u:plainpw@127.0.0.1:3128'"));
  }
  auto legacy = api.call("GET", kBase + "/" + id);
  EXPECT_EQ(legacy.data()["proxy"], "http://u:****@127.0.0.1:3128") << legacy.body;
}

TEST(LlmRoutes, MockWithoutKeysStoresEmptyTexts) {
  ApiServer api;
  ASSERT_EQ(api.post(kBase, mock_body()).code(), 200);
  auto conn = api.pool()->acquire();
  auto st = (*conn)->prepare(
      "SELECT api_key || api_key_salt || api_key_nonce || embed_api_key || embed_api_key_salt || embed_api_key_nonce"
      " || image_api_key || image_api_key_salt || image_api_key_nonce FROM llm_configs");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "");
}

TEST(LlmRoutes, ModelDiscoveryRoute) {
  ApiServer api;
  FakeProvider fake;
  EXPECT_EQ(api.post(kBase + "/models", json{{"api_key", "k"}}).code(), 400);
  auto mock = api.post(kBase + "/models", json{{"provider", "mock"}});
  EXPECT_EQ(mock.data()["chat_models"], json::array({"mock-chat"}));
  auto ok = api.post(kBase + "/models", json{{"provider", "x"}, {"api_key", "k"}, {"base_url", fake.base()}});
  ASSERT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(ok.data()["embedding_models"], json::array({"text-embedding-3-small"}));
  EXPECT_EQ(api.post(kBase + "/models", json{{"provider", "custom"}, {"api_key", "k"}}).msg(), "base_url is required");

  fake.on("GET", "/v1/models", FakeProvider::ErrorObject(401, "bad"));
  auto denied = api.post(kBase + "/models",
                         json{{"provider", "x"}, {"api_key", "sk-secret-models-key"}, {"base_url", fake.base()}});
  EXPECT_EQ(denied.code(), 4011);
  EXPECT_EQ(denied.msg(), "[x/auth] models request failed: status 401");
}

TEST(LlmRoutes, ConnectionTest) {
  ApiServer api;
  FakeProvider fake;
  fake.embed_dim = 4;
  // No configuration stored and none in the body.
  auto none = api.post(kBase + "/test", json::object());
  EXPECT_EQ(none.code(), 500);
  EXPECT_EQ(none.msg(), "llm config not found");

  json direct{{"provider", "openai"},    {"model", "gpt"},       {"api_key", "sk-conn-test-abcdef"},
              {"base_url", fake.base()}, {"embed_model", "emb"}, {"embed_dim", 4}};
  auto ok = api.post(kBase + "/test", direct);
  ASSERT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.data()["ok"], true);
  EXPECT_EQ(ok.data()["embed_ok"], true);
  EXPECT_EQ(ok.data()["chat_sample_out"], "echo: 回复 ok");
  EXPECT_FALSE(ok.data().contains("image_error"));
  EXPECT_FALSE(ok.data().contains("code"));
  EXPECT_EQ(ok.data()["image_ok"], false);
  auto chat_req = fake.requests_to("/v1/chat/completions").back().json();
  EXPECT_EQ(chat_req["max_completion_tokens"], 16);
  EXPECT_EQ(fake.requests_to("/v1/embeddings").back().json()["input"], json::array({"connectivity test"}));
  EXPECT_TRUE(api.call("GET", kBase).data().empty());  // nothing stored

  // Dimension mismatch stops before chat.
  direct["embed_dim"] = 0;
  size_t chats = fake.requests_to("/v1/chat/completions").size();
  auto dim = api.post(kBase + "/test", direct);
  EXPECT_EQ(dim.data()["error"], "embed dim mismatch: got 4 want 1536");
  EXPECT_EQ(dim.data()["code"], 400);
  EXPECT_EQ(dim.data()["kind"], "invalid_input");
  EXPECT_EQ(dim.data()["ok"], false);
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").size(), chats);

  // A chat failure is recorded with its class; an image failure leaves ok.
  direct["embed_dim"] = 4;
  direct["image_model"] = "img";
  std::string long_reply(100, 'z');
  fake.on("POST", "/v1/images/generations", FakeProvider::ErrorObject(503, "image busy"));
  auto img = api.post(kBase + "/test", direct);
  EXPECT_EQ(img.data()["ok"], true);
  EXPECT_EQ(img.data()["image_error"], "image: [openai/server_busy] image busy");
  fake.on("POST", "/v1/chat/completions", FakeProvider::ErrorObject(401, "Incorrect API key"));
  auto bad = api.post(kBase + "/test", direct);
  EXPECT_EQ(bad.data()["error"], "chat: [openai/auth] Incorrect API key");
  EXPECT_EQ(bad.data()["code"], 4011);
  EXPECT_EQ(bad.data()["kind"], "auth");
  EXPECT_EQ(bad.body.find("sk-conn-test-abcdef"), std::string::npos);

  // By id with the stored, opened keys; and the latest with an empty body.
  fake.on("POST", "/v1/chat/completions",
          FakeProvider::Json(200, {{"choices", {{{"message", {{"content", long_reply}}}}}}}));
  direct.erase("image_model");
  auto stored = api.post(kBase, direct);
  ASSERT_EQ(stored.code(), 200);
  auto by_id = api.post(kBase + "/test", json{{"id", stored.data()["id"]}});
  EXPECT_EQ(by_id.data()["ok"], true);
  EXPECT_EQ(by_id.data()["chat_sample_out"], std::string(80, 'z'));
  EXPECT_EQ(fake.requests_to("/v1/chat/completions").back().header("Authorization"), "Bearer sk-conn-test-abcdef");
  EXPECT_EQ(api.call("POST", kBase + "/test", "").data()["ok"], true);
  EXPECT_EQ(api.post(kBase + "/test", json{{"id", "llm_missing"}}).msg(), "llm config not found");
}

}  // namespace
