/*
 * Asks a provider for its model list and sorts the names into embedding, image and chat lists by
 * markers found inside them. DiscoverModels runs the whole path: it gets the address from
 * modelsEndpoint, sends one GET through the HTTP client, checks the JSON answer and hands the ids
 * to classifyModels. The table of default base URLs is shared process state behind a mutex, read
 * as a copy and replaced as a whole. Failures come back in the Result; those of the request itself
 * pass through WrapProviderError, so they carry a kind and a code.
 */
#include "internal/llm/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/llm/config.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/curl_api.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::llm {

namespace {

std::mutex g_bases_mu;
// The function-local static is built on first use, so the table does not depend on the order of
// static initialisation. It is handed out by reference, so the caller must hold g_bases_mu for as
// long as it uses it.
std::map<std::string, std::string>& bases() {
  static std::map<std::string, std::string> b{
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"openai", "https://api.openai.com/v1"},
      {"deepseek", "https://api.deepseek.com/v1"},
      {"siliconflow", "https://api.siliconflow.cn/v1"},
  };
  return b;
}

bool has_any(const std::string& lower, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

// Trimming has to come before sorting, and sorting before std::unique, which drops equal
// neighbours only: " b", "a", "b" becomes a, b.
std::vector<std::string> uniqueSorted(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t = trim_space(n);
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ModelDiscoveryResult& r) {
  j = nlohmann::ordered_json{{"chat_models", r.chat_models},
                             {"embedding_models", r.embedding_models},
                             {"image_models", r.image_models},
                             {"raw_models", r.raw_models}};
  for (auto& [k, v] : j.items()) {
    if (v.is_null()) v = nlohmann::ordered_json::array();
  }
}

// The copy is made under the lock, so a caller can keep searching it while another thread replaces
// the table.
std::map<std::string, std::string> DefaultBaseURLs() {
  std::lock_guard lock(g_bases_mu);
  return bases();
}

void SetDefaultBaseURLs(std::map<std::string, std::string> b) {
  std::lock_guard lock(g_bases_mu);
  bases() = std::move(b);
}

Result<std::string> modelsEndpoint(std::string_view provider, std::string_view base_url) {
  std::string base = NormalizeBaseURL(base_url);
  if (base.empty()) {
    auto defaults = DefaultBaseURLs();
    auto it = defaults.find(std::string(provider));
    if (it == defaults.end()) return fail("base_url is required");
    base = it->second;
  }
  curl_api::Url u;
  // The flag lets libcurl parse schemes it cannot fetch, so this step judges the form of the URL
  // and not its scheme.
  if (!u || u.set(CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return fail("base_url is invalid");
  if (auto host = u.get(CURLUPART_HOST); !host || host->empty()) return fail("base_url is invalid");
  std::string p = u.get(CURLUPART_PATH).value_or("");
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) p = "/v1";
  p += "/models";
  u.set(CURLUPART_PATH, p.c_str());
  // Setting a part to null removes it; otherwise a query in the base would follow /models in the
  // request.
  u.set(CURLUPART_QUERY, nullptr);
  u.set(CURLUPART_FRAGMENT, nullptr);
  auto endpoint = u.get(CURLUPART_URL);
  if (!endpoint) return fail("base_url is invalid");
  return *endpoint;
}

// The first matching group wins, so the order of the tests matters. Matching is on the lower-case
// name, but the lists keep the original spelling: text-embedding-3-small is embedding, gpt-image-1
// is image, whisper-1 stays in raw_models alone, and a name without a marker counts as chat.
ModelDiscoveryResult classifyModels(const std::vector<std::string>& names) {
  ModelDiscoveryResult r;
  r.raw_models = uniqueSorted(names);
  for (const auto& name : r.raw_models) {
    std::string l = to_lower(name);
    if (has_any(l, {"embedding", "embed", "bge", "gte", "e5-", "text-embedding"})) {
      r.embedding_models.push_back(name);
    } else if (has_any(l,
                       {"dall-e", "flux", "kolors", "stable-diffusion", "sdxl", "sd3", "wanx", "seedream", "image"})) {
      r.image_models.push_back(name);
    } else if (has_any(l, {"rerank", "whisper", "tts", "dall-e", "image", "video", "audio", "speech", "transcribe",
                           "ocr", "moderation"})) {
      // neither chat, embedding nor image
    } else {
      r.chat_models.push_back(name);
    }
  }
  return r;
}

Result<ModelDiscoveryResult> DiscoverModels(const CancellationToken& ctx, const std::string& provider,
                                            const std::string& api_key, const std::string& base_url,
                                            const std::string& proxy) {
  // Answered before the key check, so the mock provider needs neither a key nor a network.
  if (provider == kMockProvider) {
    return ModelDiscoveryResult{
        {"mock-chat"}, {"mock-embedding"}, {"mock-image"}, {"mock-chat", "mock-embedding", "mock-image"}};
  }
  std::string key = trim_space(api_key);
  if (key.empty()) return fail("api_key is required");
  auto endpoint = modelsEndpoint(provider, base_url);
  if (!endpoint) return fail(endpoint.error());
  auto http = NewHTTPClient(proxy);
  if (!http) return fail(http.error());
  http->timeout = std::chrono::seconds(15);

  HttpRequest req;
  req.method = "GET";
  req.url = *endpoint;
  req.headers.emplace_back("Authorization", "Bearer " + key);
  req.headers.emplace_back("Accept", "application/json");
  auto res = http->Do(ctx, std::move(req));
  if (!res) return fail(WrapProviderError(provider, res.error()));
  if (res->status < 200 || res->status > 299) {
    // This Error has no typed detail, so it is classified by its text: "status 401" contains 401
    // and becomes the auth kind.
    return fail(WrapProviderError(provider, Error(fmt::format("models request failed: status {}", res->status))));
  }
  // With exceptions switched off, broken JSON gives a discarded value that has to be tested before
  // use.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return fail(Error("invalid JSON").wrap("parse models response"));
  if (!j.is_object() || (j.contains("data") && !j["data"].is_null() && !j["data"].is_array()))
    return fail(Error("the answer does not hold a data list").wrap("parse models response"));
  std::vector<std::string> names;
  if (j.contains("data") && j["data"].is_array()) {
    for (const auto& item : j["data"]) {
      if (!item.is_object()) return fail(Error("a data item is not an object").wrap("parse models response"));
      auto id = item.find("id");
      // An entry without an id is skipped, while an id of another type fails the whole call.
      if (id == item.end() || id->is_null()) continue;
      if (!id->is_string()) return fail(Error("an id is not a text").wrap("parse models response"));
      std::string t = trim_space(id->get<std::string>());
      if (!t.empty()) names.push_back(std::move(t));
    }
  }
  // A missing, null or empty data list, or one with blank ids only, ends here instead of as an
  // empty success.
  if (names.empty()) return fail("models response is empty");
  return classifyModels(names);
}

}  // namespace velmora::kb::llm
