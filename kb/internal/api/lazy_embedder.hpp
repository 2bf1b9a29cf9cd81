#pragma once
// The import pipeline's embedder: a fresh client from the newest LLM
// configuration at every call, zero vectors while none is stored.
#include <functional>

#include "internal/embedding/embedding.hpp"
#include "internal/llm/config_cache.hpp"
#include "internal/llm/repo.hpp"

namespace velmora::kb::api {

inline constexpr int kZeroVectorDim = 1536;

class LazyEmbedder final : public embedding::Embedder {
 public:
  explicit LazyEmbedder(llm::Repo& repo) : latest_([p = &repo] { return p->Latest(); }) {}
  explicit LazyEmbedder(llm::ConfigCache& cache) : latest_([p = &cache] { return p->Latest(); }) {}
  Result<std::vector<embedding::Vector>> EmbedBatch(const CancellationToken& ctx,
                                                    const std::vector<std::string>& texts) override;

 private:
  std::function<Result<llm::Config>()> latest_;
};

}  // namespace velmora::kb::api
