#pragma once
// The OpenAI-compatible REST client: JSON operations under one base URL with
// a bearer key, whole or as an event stream of "data:" lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/error.hpp"
#include "internal/llm/http.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::llm {

// The public OpenAI service, used when a configuration has no base URL.
inline constexpr const char* kDefaultOpenAIBase = "https://api.openai.com/v1";
// One line of an event stream may hold at most this many bytes.
inline constexpr std::size_t kMaxEventLineBytes = 4u << 20;
// After the end of an event stream ([DONE] or a stop), the rest of the
// answer is read for at most this long and this many bytes so that its
// connection may serve the next request.
inline constexpr std::chrono::milliseconds kStreamTailTime{5};
inline constexpr std::uint64_t kStreamTailBytes = 16u << 10;

// An event stream whose request is on its way (RestClient::OpenStream).
class EventStreamCall {
 public:
  EventStreamCall();
  EventStreamCall(EventStreamCall&&) noexcept;
  EventStreamCall& operator=(EventStreamCall&&) noexcept;
  ~EventStreamCall();
  // Reads the stream to its end: what PostStream answers; once only.
  Status Finish();

 private:
  friend class RestClient;
  struct State;
  std::unique_ptr<State> s_;
};

class RestClient {
 public:
  // `base` empty: the default base; otherwise used as given.
  RestClient(std::string base, std::string key, HTTPClient http);

  // POST base + path with a JSON body; the decoded JSON answer on 2xx.
  // Failures carry TransportFailure/ContextFailure (no answer),
  // ProviderFailure (error object) or StatusFailure (anything else).
  Result<nlohmann::json> PostJSON(const CancellationToken& ctx, const std::string& path,
                                  const nlohmann::json& body) const;

  // POST with "Accept: text/event-stream"; calls `on_event` with each data
  // payload in order until "[DONE]" or the end of the answer. An error of
  // `on_event` ends the stream and is returned unchanged.
  Status PostStream(const CancellationToken& ctx, const std::string& path, const nlohmann::json& body,
                    const std::function<Status(const nlohmann::json&)>& on_event) const;

  // PostStream in two halves: sends the request (on a kept connection) and
  // returns before the answer, which Finish reads. The client outlives the call.
  EventStreamCall OpenStream(const CancellationToken& ctx, const std::string& path, const nlohmann::json& body,
                             std::function<Status(const nlohmann::json&)> on_event) const;

  const HTTPClient& http() const { return http_; }
  const std::string& base() const { return base_; }

 private:
  friend class EventStreamCall;
  HttpRequest build(const std::string& path, const nlohmann::json& body) const;
  Error error_answer(const HttpResponse& res) const;
  std::string redact(std::string text) const;

  std::string base_;
  std::string key_;
  HTTPClient http_;
};

// The failure for a non-success answer: ProviderFailure when the body holds
// {"error": {"message": ...}} (or "error" as a text), else StatusFailure.
Error ErrorFromAnswer(const HttpResponse& res);

}  // namespace velmora::kb::llm
