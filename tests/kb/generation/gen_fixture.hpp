/*
 * Starts the service for a test and wraps its HTTP API in short helpers. SetUp posts the master
 * key but stores no LLM configuration, so a test calls configure() before it generates anything.
 * The helpers return the JSON envelope, whose "code" tells success from failure.
 */
#pragma once
// The real velmora_kb under a temporary HOME with the master key posted and
// an LLM configuration aimed at the in-process provider stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "support/kb_service.hpp"
#include "support/sse_reader.hpp"
#include "support/temp_home.hpp"

namespace velmora::test {

inline constexpr const char* kProviderKey = "sk-echoed-secret-0123456789";

class GenerateTest : public ::testing::Test {
 protected:
  // The order matters: home is constructed before kb and destroyed after it, so the service has
  // its HOME for its whole life.
  TempHome home;
  FakeProvider fake;
  KbService kb;

  void SetUp() override {
    ASSERT_TRUE(kb.ready()) << kb.report().dump();
    fake.embed_dim = 1536;
    auto mk = kb.call("POST", "/api/v1/config/master-key", nlohmann::json{{"key", "master-Key-9f8e7d6c"}}.dump());
    ASSERT_EQ(mk.json().value("code", 0), 200) << mk.body;
  }

  // Fields in extra are applied last and replace the defaults, for example {{"embed_dim", 8}}.
  void configure(const std::string& provider = "openai", const std::string& model = "gpt-4o",
                 nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json body{{"provider", provider},
                        {"api_key", kProviderKey},
                        {"base_url", fake.base()},
                        {"model", model},
                        {"embed_model", "text-embedding-3-small"},
                        {"embed_dim", 1536},
                        {"image_model", "dall-e-3"}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto a = kb.call("POST", "/api/v1/config/llm", body.dump());
    ASSERT_EQ(a.json().value("code", 0), 200) << a.body;
  }

  // Refusals also travel with HTTP status 200, so callers must check "code" themselves.
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    auto a = kb.call("POST", path, body.dump());
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.json();
  }
  nlohmann::json get(const std::string& path) { return kb.call("GET", path).json(); }

  StreamAnswer stream(const std::string& path, const nlohmann::json& body,
                      const std::function<bool(const SseEvent&)>& on_event = {}) {
    return PostStream(kb.port(), kb.token(), path, body.dump(), on_event);
  }

  // The history list, waiting up to 10 s for at least `n` rows (they are
  // written after the answer).
  nlohmann::json history(size_t n, const std::string& query = "") {
    nlohmann::json list;
    for (int i = 0; i < 1000; ++i) {
      // The list is null while no row matches, hence the array check. After the last try the short
      // list is returned, so callers must check its size.
      list = get("/api/v1/generations" + query)["data"]["list"];
      if (list.is_array() && list.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return list;
  }
};

// Concatenated text of the data events.
inline std::string DataText(const StreamAnswer& a) {
  std::string out;
  for (const auto& e : a.events) {
    // Named events such as "done" carry no answer text.
    if (e.name.empty()) out += e.data;
  }
  return out;
}

}  // namespace velmora::test
