/*
 * Embeds a batch after looking up the configuration; a missing one is tolerated, while another
 * lookup error goes back to the caller.
 */
#include "internal/api/lazy_embedder.hpp"

#include "velmora/common/log.hpp"

namespace velmora::kb::api {

Result<std::vector<embedding::Vector>> LazyEmbedder::EmbedBatch(const CancellationToken& ctx,
                                                                const std::vector<std::string>& texts) {
  auto cfg = latest_();
  if (!cfg) {
    if (!cfg.error().is(llm::ErrLLMConfigNotFound)) return fail(cfg.error());
    logf("[kb] llm config not set, embedding skipped");
    // One zero vector per text, so that the result still lines up with `texts` by index.
    return std::vector<embedding::Vector>(texts.size(), embedding::Vector(kZeroVectorDim, 0.0f));
  }
  auto client = embedding::New(&*cfg);
  if (!client) return fail(client.error());
  return (*client)->EmbedBatch(ctx, texts);
}

}  // namespace velmora::kb::api
