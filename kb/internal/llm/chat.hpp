#pragma once
// Chat clients: a whole answer (Complete) or one streamed piece by piece
// (Stream), over an OpenAI-compatible service or the offline "mock".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/error.hpp"
#include "internal/llm/config.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::llm {

using Role = std::string;

struct Message {
  Role role;
  std::string content;
};

struct CompletionRequest {
  std::vector<Message> messages;
  float temperature = 0;
  std::int64_t max_tokens = 0;
  float top_p = 0;
  float frequency_penalty = 0;
  float presence_penalty = 0;
};

struct CompletionResponse {
  std::string content;
  std::int64_t prompt_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
};

struct StreamChunk {
  std::string delta;
  bool done = false;
};

using StreamCallback = std::function<Status(const StreamChunk&)>;

// A stream opened by ChatClient::Open: Finish reads it as Stream does.
class OpenedStream {
 public:
  virtual ~OpenedStream() = default;
  // What Stream answers; once only.
  virtual Status Finish() = 0;
};

class ChatClient {
 public:
  virtual ~ChatClient() = default;
  virtual Result<CompletionResponse> Complete(const CancellationToken& ctx, const CompletionRequest& req) = 0;
  // Calls `cb` with each non-empty piece, then once with Done; an error of
  // `cb` ends the stream and is returned unchanged.
  virtual Status Stream(const CancellationToken& ctx, const CompletionRequest& req, const StreamCallback& cb) = 0;
  // Stream in two halves: a client that can sends the request here and
  // leaves the answer to Finish, so that the caller works while the provider
  // prepares it; `cb` may be called before Open returns. By default all of
  // the stream happens in Finish.
  virtual std::unique_ptr<OpenedStream> Open(const CancellationToken& ctx, const CompletionRequest& req,
                                             StreamCallback cb);
};

// nullptr: "llm config is nil".
Result<std::unique_ptr<ChatClient>> NewChat(const Config* cfg);

}  // namespace velmora::kb::llm
