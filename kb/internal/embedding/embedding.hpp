#pragma once
// Embedding clients: texts to vectors, from an offline mock or an
// OpenAI-compatible embeddings service behind a per-client cache.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/error.hpp"
#include "internal/llm/config.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::embedding {

using Vector = std::vector<float>;

// Dimensions above this are refused rather than allocated.
inline constexpr std::int64_t kMaxDim = llm::kMaxEmbedDim;

class Client {
 public:
  virtual ~Client() = default;
  virtual int Dim() const = 0;
  virtual Result<Vector> Embed(const CancellationToken& ctx, const std::string& text) = 0;
  // One vector per text, in the order of the texts; no vectors on failure.
  virtual Result<std::vector<Vector>> EmbedBatch(const CancellationToken& ctx,
                                                 const std::vector<std::string>& texts) = 0;
};

// What the import pipeline embeds with.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual Result<std::vector<Vector>> EmbedBatch(const CancellationToken& ctx,
                                                 const std::vector<std::string>& texts) = 0;
};

// The client for a configuration (nullptr: "llm config is nil"); a service's
// is wrapped in an empty cache, the offline mock is not.
Result<std::unique_ptr<Client>> New(const llm::Config* cfg);

// The deterministic offline vector of a text: unit length, zeros for "".
Vector mockVector(const std::string& text, int dim);
// SHA-256 of the text as 64 lower-case hex digits.
std::string cacheKey(const std::string& text);
// Wraps any client in a cache (exposed for tests and benchmarks).
std::unique_ptr<Client> WithCache(std::unique_ptr<Client> inner);

}  // namespace velmora::kb::embedding
