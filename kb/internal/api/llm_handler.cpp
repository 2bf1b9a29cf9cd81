/*
 * Serves the LLM configuration routes, all behind the master key gate: model discovery, a
 * connectivity test, and the storing, reading, activating and deleting of configurations.
 * Configurations are answered through safe(), which masks them. The test takes its configuration
 * from the body or the repo, then passes one TestResult through the embedding and chat check and
 * through the image check. A failed check is reported inside an Ok answer, not as a failed
 * request.
 */
#include <fmt/format.h>

#include <chrono>

#include "internal/api/binding.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/llm/chat.hpp"
#include "internal/llm/discovery.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/image.hpp"
#include "internal/llm/text.hpp"

namespace velmora::kb::api {

namespace {

using Clock = std::chrono::steady_clock;

// The configuration fields shared by the create and test bodies.
Binder& bind_config(Binder& b, llm::Config& c) {
  // Returns the Binder so that a caller can chain keys of its own, as create does with
  // `max_context`.
  return b.str("provider", c.provider)
      .str("api_key", c.api_key)
      .str("base_url", c.base_url)
      .str("model", c.model)
      .str("embed_provider", c.embed_provider)
      .str("embed_api_key", c.embed_api_key)
      .str("embed_base_url", c.embed_base_url)
      .str("embed_model", c.embed_model)
      .i64("embed_dim", c.embed_dim)
      .str("image_provider", c.image_provider)
      .str("image_api_key", c.image_api_key)
      .str("image_base_url", c.image_base_url)
      .str("image_model", c.image_model)
      .str("proxy", c.proxy);
}

// Answer form: keys masked, proxy password hidden.
Json safe(const llm::Config& c) {
  Json j = llm::toSafe(c);
  // Replaces the proxy that toSafe wrote; where it wrote none, none is added.
  if (j.contains("proxy")) j["proxy"] = llm::RedactProxy(c.proxy);
  return j;
}

void fail_llm(httplib::Response& res, const Error& e) {
  if (e.is(llm::ErrLLMConfigNotFound)) return NotFound(res);
  Failed(res, e);
}

std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The flags start false and turn true once their step has passed, so a check that stops early
// leaves the later ones false. `ok` covers embedding and chat, not the image.
struct TestResult {
  bool ok = false, embed_ok = false, chat_ok = false;
  std::int64_t embed_latency_ms = 0, chat_latency_ms = 0;
  std::int64_t embed_dim = 0;
  std::string chat_sample_out;
  bool image_ok = false;
  std::int64_t image_latency_ms = 0;
  std::string image_error;
  std::string error;
  int code = 0;
  std::string kind;

  // The step name goes before the message, as in "embed: ..."; text, code and kind come from the
  // same converted error.
  void setErr(const char* step, const Error& e) {
    llm::APIError a = llm::AsAPIError(e);
    error = std::string(step) + ": " + a.text();
    code = a.code;
    kind = a.kind;
  }

  // Texts, code and kind are left out while empty or zero. Flags and latencies are written every
  // time, so a latency of 0 may mean that the step was not reached.
  Json json() const {
    Json j;
    j["ok"] = ok;
    j["embed_ok"] = embed_ok;
    j["chat_ok"] = chat_ok;
    j["embed_latency_ms"] = embed_latency_ms;
    j["chat_latency_ms"] = chat_latency_ms;
    j["embed_dim"] = embed_dim;
    if (!chat_sample_out.empty()) j["chat_sample_out"] = chat_sample_out;
    j["image_ok"] = image_ok;
    j["image_latency_ms"] = image_latency_ms;
    if (!image_error.empty()) j["image_error"] = image_error;
    if (!error.empty()) j["error"] = error;
    if (code != 0) j["code"] = code;
    if (!kind.empty()) j["kind"] = kind;
    return j;
  }
};

// A body with both provider and model is tested as posted, even when it has an id; otherwise the
// id picks a stored configuration, and without an id the latest is used. In a posted body each
// blank embedding or image provider, key and URL falls back to the chat one, but a blank embedding
// or image model stays blank.
Result<llm::Config> resolveTestConfig(llm::Repo& repo, const std::string& id, llm::Config c) {
  if (!c.provider.empty() && !c.model.empty()) {
    // The handler starts embed_dim at 0, so a dimension that was not posted gets the default here.
    if (c.embed_dim <= 0) c.embed_dim = llm::kDefaultEmbedDim;
    c.max_context = llm::kDefaultMaxContext;
    if (c.embed_provider.empty()) c.embed_provider = c.provider;
    if (c.embed_api_key.empty()) c.embed_api_key = c.api_key;
    if (c.embed_base_url.empty()) c.embed_base_url = c.base_url;
    if (c.image_provider.empty()) c.image_provider = c.provider;
    if (c.image_api_key.empty()) c.image_api_key = c.api_key;
    if (c.image_base_url.empty()) c.image_base_url = c.base_url;
    return c;
  }
  if (!id.empty()) return repo.Get(id);
  return repo.Latest();
}

// Embedding, then chat, each failure recorded and ending the checks.
void test_embed_and_chat(const llm::Config& cfg, TestResult& out) {
  // One token with a 15-second timeout is shared by both calls; it is not renewed for the chat.
  auto ctx = CancellationToken().with_timeout(std::chrono::seconds(15));
  auto emb = embedding::New(&cfg);
  if (!emb) return out.setErr("embed client", emb.error());
  auto t0 = Clock::now();
  auto vec = (*emb)->Embed(ctx, "connectivity test");
  // Taken before the result is looked at, so a failed call has its latency reported too.
  out.embed_latency_ms = ms_since(t0);
  auto dim_mismatch = [&out](std::size_t got, std::int64_t want) {
    out.error = fmt::format("embed dim mismatch: got {} want {}", got, want);
    out.code = 400;
    out.kind = std::string(llm::kind::InvalidInput);
  };
  if (!vec) {
    // The client refuses vectors of the wrong length itself; reported as the
    // configuration's mismatch.
    if (auto* d = vec.error().detail_as<embedding::DimMismatch>()) return dim_mismatch(d->got, d->want);
    return out.setErr("embed", vec.error());
  }
  // A vector returned without an error is still checked: 1024 values against an embed_dim of 1536
  // end the test with code 400, and the chat is not tried.
  if (static_cast<std::int64_t>(vec->size()) != cfg.embed_dim) return dim_mismatch(vec->size(), cfg.embed_dim);
  out.embed_ok = true;
  auto chat = llm::NewChat(&cfg);
  if (!chat) return out.setErr("chat client", chat.error());
  llm::CompletionRequest req;
  req.messages = {{"user", "回复 ok"}};
  req.max_tokens = 16;
  t0 = Clock::now();
  auto reply = (*chat)->Complete(ctx, req);
  out.chat_latency_ms = ms_since(t0);
  if (!reply) return out.setErr("chat", reply.error());
  out.chat_ok = true;
  out.chat_sample_out = llm::utf8_prefix(reply->content, 80);
  out.ok = true;
}

void test_image(const llm::Config& cfg, TestResult& out) {
  // Without an image model, image_ok stays false and image_error stays empty.
  if (cfg.image_model.empty()) return;
  auto img = llm::NewImage(&cfg);
  if (!img) {
    out.image_error = "image client: " + img.error().text();
    return;
  }
  // A token of its own, so the time used by the earlier checks does not count here. Failures go to
  // image_error and leave `error` and `ok` alone.
  auto ctx = CancellationToken().with_timeout(std::chrono::seconds(60));
  llm::ImageRequest req{"a simple blue circle on white background, minimal test image", "", "1024x1024", 1};
  auto t0 = Clock::now();
  auto got = (*img)->Generate(ctx, req);
  out.image_latency_ms = ms_since(t0);
  if (!got) {
    out.image_error = "image: " + llm::AsAPIError(got.error()).text();
    return;
  }
  out.image_ok = true;
}

}  // namespace

void RegisterLLMConfig(Router& r, llm::Repo& repo) {
  const std::string base = "/api/v1/config/llm";
  const Gate M = Gate::MasterKey;

  r.handle("POST", base + "/models", M, [](const Request& req, httplib::Response& res) {
    std::string provider, api_key, base_url, proxy;
    Binder b(req.body());
    if (!b.str("provider", provider).str("api_key", api_key).str("base_url", base_url).str("proxy", proxy).ok() ||
        provider.empty())
      return BadRequest(res);
    auto ctx = CancellationToken().with_timeout(std::chrono::seconds(20));
    auto found = llm::DiscoverModels(ctx, provider, api_key, base_url, proxy);
    if (!found) return FailedTyped(res, found.error());
    Ok(res, Json(*found));
  });

  r.handle("POST", base + "/test", M, [&repo](const Request& req, httplib::Response& res) {
    // A body that does not bind is not refused: what was read is used.
    llm::Config body;
    body.embed_dim = 0;
    std::string id;
    Binder b(req.body());
    b.str("id", id);
    bind_config(b, body);
    auto cfg = resolveTestConfig(repo, id, std::move(body));
    if (!cfg) return Failed(res, cfg.error());
    TestResult out;
    out.embed_dim = cfg->embed_dim;
    test_embed_and_chat(*cfg, out);
    test_image(*cfg, out);
    Ok(res, out.json());
  });

  // Must be registered before "/:id": the first matching route wins, and "latest" would otherwise
  // be looked up as an id.
  r.handle("GET", base + "/latest", M, [&repo](const Request&, httplib::Response& res) {
    auto c = repo.Latest();
    if (!c) return fail_llm(res, c.error());
    Ok(res, safe(*c));
  });

  r.handle("POST", base, M, [&repo](const Request& req, httplib::Response& res) {
    llm::Config c;
    // Cleared so that a body without these keys passes 0 to Create, not a default of the type.
    c.embed_dim = 0;
    c.max_context = 0;
    Binder b(req.body());
    if (!bind_config(b, c).i64("max_context", c.max_context).ok() || c.provider.empty() || c.model.empty())
      return BadRequest(res);
    auto created = repo.Create(std::move(c));
    if (!created) return Failed(res, created.error());
    Ok(res, safe(*created));
  });

  r.handle("GET", base, M, [&repo](const Request&, httplib::Response& res) {
    auto list = repo.List();
    if (!list) return Failed(res, list.error());
    Json arr = Json::array();
    for (const auto& c : *list) arr.push_back(safe(c));
    Ok(res, arr);
  });

  r.handle("GET", base + "/:id", M, [&repo](const Request& req, httplib::Response& res) {
    auto c = repo.Get(req.param("id"));
    if (!c) return fail_llm(res, c.error());
    Ok(res, safe(*c));
  });

  r.handle("POST", base + "/:id/activate", M, [&repo](const Request& req, httplib::Response& res) {
    if (auto s = repo.Activate(req.param("id")); !s) return fail_llm(res, s.error());
    // Activate gives back a status alone, so the configuration is read for the answer; if this
    // read fails, the activation has still been done.
    auto c = repo.Get(req.param("id"));
    if (!c) return fail_llm(res, c.error());
    Ok(res, safe(*c));
  });

  r.handle("DELETE", base + "/:id", M, [&repo](const Request& req, httplib::Response& res) {
    if (auto s = repo.Delete(req.param("id")); !s) return fail_llm(res, s.error());
    Ok(res);
  });
}

}  // namespace velmora::kb::api
