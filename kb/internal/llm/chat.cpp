/*
 * Provides two chat clients behind one interface and the factory that picks between them. The mock
 * builds its answer locally from the request; the other posts JSON to a chat completions endpoint
 * and reads either a whole reply or a stream of events. Streaming there runs in two halves: Open
 * sends the request and returns an object, and its Finish waits for the end, then reports the
 * final chunk. A client without an early open gets a wrapper that does all the work in Finish.
 */
#include "internal/llm/chat.hpp"

#include <fmt/format.h>

#include "internal/llm/errors.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/rest.hpp"
#include "internal/llm/text.hpp"

namespace velmora::kb::llm {

namespace {

class MockChat final : public ChatClient {
 public:
  explicit MockChat(std::string model) : model_(std::move(model)) {}

  Result<CompletionResponse> Complete(const CancellationToken&, const CompletionRequest& req) override {
    CompletionResponse r;
    r.content = answer(req);
    // Code points stand in for tokens. With model "m" and the single message "hi", the answer
    // "[mock:m] hi" counts 11, so the usage is 2 + 11 = 13.
    for (const auto& m : req.messages) r.prompt_tokens += static_cast<std::int64_t>(utf8_count(m.content));
    r.output_tokens = static_cast<std::int64_t>(utf8_count(r.content));
    r.total_tokens = r.prompt_tokens + r.output_tokens;
    return r;
  }

  Status Stream(const CancellationToken&, const CompletionRequest& req, const StreamCallback& cb) override {
    for (auto& piece : utf8_pieces(answer(req), 8)) {
      // A callback error ends the stream at once, and the final chunk is then not sent.
      if (auto s = cb(StreamChunk{std::move(piece), false}); !s) return s;
    }
    return cb(StreamChunk{"", true});
  }

 private:
  std::string answer(const CompletionRequest& req) const {
    std::string user;
    // Searches from the end, so the latest user message is echoed; with none, only the
    // "[mock:...]" prefix is left.
    for (auto it = req.messages.rbegin(); it != req.messages.rend(); ++it) {
      if (it->role == "user") {
        user = it->content;
        break;
      }
    }
    return fmt::format("[mock:{}] {}", model_, user);
  }
  std::string model_;
};

class OpenAIChat final : public ChatClient {
 public:
  OpenAIChat(RestClient cli, std::string model, std::string provider)
      : cli_(std::move(cli)), model_(std::move(model)), provider_(std::move(provider)) {}

  Result<CompletionResponse> Complete(const CancellationToken& ctx, const CompletionRequest& req) override {
    auto body = request_body(req, "max_completion_tokens");
    auto res = cli_.PostJSON(ctx, "/chat/completions", body);
    if (!res) return fail(WrapProviderError(provider_, res.error()));
    const auto& j = *res;
    auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty()) return fail("empty choices");
    CompletionResponse out;
    const auto& first = (*choices)[0];
    // A first choice without a message object still counts as an answer, with empty content.
    if (first.is_object() && first.contains("message") && first["message"].is_object()) {
      out.content = first["message"].value("content", std::string());
    }
    if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
      out.prompt_tokens = number(*u, "prompt_tokens");
      out.output_tokens = number(*u, "completion_tokens");
      out.total_tokens = number(*u, "total_tokens");
    }
    return out;
  }

  Status Stream(const CancellationToken& ctx, const CompletionRequest& req, const StreamCallback& cb) override {
    // The temporary stream lives until the end of this statement, so it outlasts its own Finish.
    return Open(ctx, req, cb)->Finish();
  }

  // The handler passes on text deltas only. An event such as
  // {"choices":[{"delta":{"role":"assistant"}}]} holds no text and is skipped with an OK status,
  // because an error would end the stream.
  std::unique_ptr<OpenedStream> Open(const CancellationToken& ctx, const CompletionRequest& req,
                                     StreamCallback cb) override {
    auto body = request_body(req, "max_tokens");
    body["stream"] = true;
    // Created before the call, since the handler may run before OpenStream returns. The handler
    // keeps a raw pointer, which stays valid when the unique_ptr is moved because the object
    // itself stays put.
    auto opened = std::make_unique<Opened>(provider_, std::move(cb));
    Opened* o = opened.get();
    opened->call = cli_.OpenStream(ctx, "/chat/completions", body, [o](const nlohmann::json& ev) -> Status {
      if (!ev.is_object()) return {};
      auto choices = ev.find("choices");
      if (choices == ev.end() || !choices->is_array() || choices->empty()) return {};
      const auto& first = (*choices)[0];
      if (!first.is_object()) return {};
      auto delta = first.find("delta");
      if (delta == first.end() || !delta->is_object()) return {};
      auto content = delta->find("content");
      if (content == delta->end() || !content->is_string()) return {};
      std::string text = content->get<std::string>();
      if (text.empty()) return {};
      auto r = o->cb(StreamChunk{std::move(text), false});
      // Recorded so that Finish can tell the caller's own error from one of the provider.
      if (!r) o->callback_failed = true;
      return r;
    });
    return opened;
  }

 private:
  // Holds all that the event handler touches, so it must live as long as the call does.
  struct Opened final : OpenedStream {
    Opened(std::string provider, StreamCallback c) : provider(std::move(provider)), cb(std::move(c)) {}
    Status Finish() override {
      auto s = call.Finish();
      if (!s) {
        // A callback's error goes back as it is; only failures of the call are wrapped with the
        // provider's name.
        if (callback_failed) return s;
        return fail(WrapProviderError(provider, s.error()));
      }
      // Reached only after a clean end, so a failed stream never reports done.
      return cb(StreamChunk{"", true});
    }
    std::string provider;
    StreamCallback cb;
    bool callback_failed = false;
    // Declared last and therefore destroyed first, while the callback and the flag used by its
    // handler still exist.
    EventStreamCall call;
  };

  // Usage counts are optional: a missing or non-integer one reads as 0 and does not fail the
  // answer.
  static std::int64_t number(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  }

  // The shortest decimal form of the float (0.7f travels as 0.7).
  static double decimal(float f) { return std::stod(fmt::format("{}", f)); }

  // The caller names the key for the token limit, as Complete and Open send different ones. Zero
  // means "not set" for each numeric option: the key is left out and the service applies its own
  // default.
  nlohmann::json request_body(const CompletionRequest& req, const char* max_key) const {
    nlohmann::json body;
    body["model"] = model_;
    body["messages"] = nlohmann::json::array();
    for (const auto& m : req.messages) {
      body["messages"].push_back({{"role", m.role == "system" ? "system" : "user"}, {"content", m.content}});
    }
    // Widened directly, 0.7f would be sent as 0.699999988079071.
    if (req.temperature != 0) body["temperature"] = decimal(req.temperature);
    if (req.top_p != 0) body["top_p"] = decimal(req.top_p);
    if (req.frequency_penalty != 0) body["frequency_penalty"] = decimal(req.frequency_penalty);
    if (req.presence_penalty != 0) body["presence_penalty"] = decimal(req.presence_penalty);
    if (req.max_tokens != 0) body[max_key] = req.max_tokens;
    return body;
  }

  RestClient cli_;
  std::string model_;
  std::string provider_;
};

// The stream of a client that cannot open one early: all of it in Finish.
class LateStream final : public OpenedStream {
 public:
  // Takes its own token, request and callback, because the arguments of Open may be gone by the
  // time Finish runs. The client is held by reference and must outlive the stream.
  LateStream(ChatClient& chat, CancellationToken ctx, CompletionRequest req, StreamCallback cb)
      : chat_(chat), ctx_(std::move(ctx)), req_(std::move(req)), cb_(std::move(cb)) {}
  Status Finish() override { return chat_.Stream(ctx_, req_, cb_); }

 private:
  ChatClient& chat_;
  CancellationToken ctx_;
  CompletionRequest req_;
  StreamCallback cb_;
};

}  // namespace

std::unique_ptr<OpenedStream> ChatClient::Open(const CancellationToken& ctx, const CompletionRequest& req,
                                               StreamCallback cb) {
  return std::make_unique<LateStream>(*this, ctx, req, std::move(cb));
}

Result<std::unique_ptr<ChatClient>> NewChat(const Config* cfg) {
  if (!cfg) return fail("llm config is nil");
  if (cfg->model.empty()) return fail("model is required");
  // Chosen before the key check, so the mock works without an api_key, proxy or base URL.
  if (cfg->provider == kMockProvider) return std::unique_ptr<ChatClient>(new MockChat(cfg->model));
  if (cfg->api_key.empty()) return fail("api_key is required");
  auto http = NewHTTPClient(cfg->proxy);
  if (!http) return fail(http.error());
  std::string base = cfg->base_url.empty() ? std::string() : NormalizeBaseURL(cfg->base_url);
  return std::unique_ptr<ChatClient>(
      new OpenAIChat(RestClient(std::move(base), cfg->api_key, std::move(*http)), cfg->model, cfg->provider));
}

}  // namespace velmora::kb::llm
