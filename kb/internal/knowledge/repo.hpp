/*
 * Declares the stored form of a knowledge base and the repository that creates, reads, changes and
 * deletes it through a shared connection pool.
 */
#pragma once
// Knowledge bases: named collections of articles and feeds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/pool.hpp"
#include "internal/db/timestamp.hpp"

namespace velmora::kb::knowledge {

// Get, Update and Delete pass this one value for an id without a row, so a caller can tell that
// case from a database failure.
inline constexpr Sentinel ErrKnowledgeBaseNotFound{"knowledge base not found"};

struct Base {
  std::string id;
  std::string name;
  std::string description;
  Timestamp created_at;
  Timestamp updated_at;
};
void to_json(nlohmann::ordered_json& j, const Base& b);

class Repo {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  Result<Base> Create(const std::string& name, const std::string& description);
  Result<Base> Get(const std::string& id);
  // Newest change first; a limit <= 0 means 10.
  Result<std::pair<std::vector<Base>, std::int64_t>> List(std::int64_t limit, std::int64_t offset);
  Result<Base> Update(const std::string& id, const std::string& name, const std::string& description);
  Status Delete(const std::string& id);

 private:
  // Shared ownership keeps the pool alive as long as this object.
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace velmora::kb::knowledge
