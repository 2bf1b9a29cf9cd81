#pragma once
// The newest LLM configuration, opened once: opening its sealed keys costs
// one Argon2id derivation each. The opened configuration is kept sealed in
// guarded memory under the process key, and is opened again only while the
// stored configurations are exactly those it was read from; any change of
// them (in this process or another) drops it, and so does the purge of
// guarded memory with the master key.
#include <mutex>
#include <optional>
#include <string>

#include "internal/llm/repo.hpp"
#include "pkg/cryptic/guarded.hpp"

namespace velmora::kb::llm {

class ConfigCache {
 public:
  ConfigCache(Repo& repo, std::shared_ptr<db::Pool> pool) : repo_(repo), pool_(std::move(pool)) {}

  // What Repo::Latest answers.
  Result<Config> Latest();

 private:
  // A digest of every stored configuration row, sealed keys included.
  Result<std::string> fingerprint();

  Repo& repo_;
  std::shared_ptr<db::Pool> pool_;
  std::mutex mu_;
  std::string fingerprint_;
  std::optional<cryptic::Enclave> sealed_;
};

}  // namespace velmora::kb::llm
