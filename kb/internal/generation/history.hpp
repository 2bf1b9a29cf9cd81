#pragma once
// The generation history: one row per title or summary generation with its
// counts, cost, latency and outcome; rows are only ever inserted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/pool.hpp"
#include "internal/db/timestamp.hpp"

namespace velmora::kb::generation {

struct Record {
  std::string id;
  std::string knowledge_base_id;
  std::string type;
  std::string platform;
  std::string provider;
  std::string model;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost_usd = 0;
  bool cost_estimated = false;
  std::int64_t latency_ms = 0;
  std::string status;
  std::int64_t error_code = 0;
  std::string error_message;
  std::string topic;
  std::string output_preview;
  Timestamp created_at;
};
void to_json(nlohmann::ordered_json& j, const Record& r);

struct StatsByType {
  std::string type;
  std::int64_t count = 0, prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  double cost_usd = 0, avg_latency_ms = 0;
  std::int64_t failed_count = 0;
};

struct StatsSummary {
  std::int64_t total = 0, failed_total = 0;
  double cost_usd = 0;
  std::int64_t total_tokens = 0;
  std::vector<StatsByType> by_type;  // null in JSON when empty
};
void to_json(nlohmann::ordered_json& j, const StatsSummary& s);

struct Filter {
  std::string knowledge_base_id, type, status;
  std::optional<Timestamp> since;
};

// The WHERE clause of a filter ("" without conditions) and its bound values.
std::pair<std::string, std::vector<std::string>> buildWhere(const Filter& f);

// A whole number of seconds above 0 counts back from `now`; otherwise an
// RFC 3339 time; anything else sets no bound.
std::optional<Timestamp> ParseSince(std::string_view text, Timestamp now = Timestamp::now());

// Cuts to 240 code points and appends "…" when longer.
std::string Preview(std::string_view text);

class Repo {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Stores a copy with id, time, status and total completed and topic and
  // preview cut; empty texts are stored as NULL.
  Result<generation::Record> Record(generation::Record r);
  // Newest first; a limit <= 0 means 20.
  Result<std::pair<std::vector<generation::Record>, std::int64_t>> List(const Filter& f, std::int64_t limit,
                                                                        std::int64_t offset);
  Result<StatsSummary> Stats(std::optional<Timestamp> since);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace velmora::kb::generation
