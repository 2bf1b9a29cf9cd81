#pragma once
// The stored LLM configurations: keys sealed under the master key on write
// and opened afresh on every read; exactly one configuration is active.
#include <memory>
#include <string>
#include <vector>

#include "internal/db/pool.hpp"
#include "internal/llm/config.hpp"

namespace velmora::kb::llm {

class Repo {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Validates, completes the embedding and image fields from the chat ones,
  // seals the keys and stores the configuration as the active one.
  Result<Config> Create(Config c);
  Result<Config> Get(const std::string& id);
  // The active configuration, else the newest.
  Result<Config> Latest();
  // Active first, then newest first.
  Result<std::vector<Config>> List();
  Status Activate(const std::string& id);
  Status Delete(const std::string& id);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace velmora::kb::llm
