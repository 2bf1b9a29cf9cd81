#pragma once
// The import pipeline's embedder: a fresh client from the newest LLM
// configuration at every call, zero vectors while none is stored.
#include "internal/embedding/embedding.hpp"
#include "internal/llm/repo.hpp"

namespace velmora::kb::api {

inline constexpr int kZeroVectorDim = 1536;

class LazyEmbedder final : public embedding::Embedder {
 public:
  explicit LazyEmbedder(llm::Repo& repo) : repo_(repo) {}
  Result<std::vector<embedding::Vector>> EmbedBatch(const CancellationToken& ctx,
                                                   const std::vector<std::string>& texts) override;

 private:
  llm::Repo& repo_;
};

}  // namespace velmora::kb::api
