#pragma once
// Prompt templates: the built-ins put into the table at start-up, the
// repository of templates, and Render, which fills a template with data.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/pool.hpp"
#include "internal/db/timestamp.hpp"
#include "internal/prompt/engine.hpp"

namespace velmora::kb::prompt {

inline constexpr Sentinel ErrTemplateNotFound{"prompt template not found"};

struct PromptTemplate {
  std::string id;
  std::string name;
  std::string platform;
  std::string template_text;
  Timestamp created_at;
};
void to_json(nlohmann::ordered_json& j, const PromptTemplate& t);

struct Builtin {
  std::string_view name;
  std::string_view text;
};
// "title", "summary" and "assist".
const std::vector<Builtin>& Builtins();

// Executes the template text with the data: "parse: ..." or "execute: ...".
// The last texts parsed are kept parsed.
Result<std::string> Render(std::string_view text, const Value& data);

// Reads templates by the newest of a name; what the generation services use.
class PromptStore {
 public:
  virtual ~PromptStore() = default;
  virtual Result<PromptTemplate> FindLatestByName(const std::string& name, const std::string& platform) = 0;
};

class Repo : public PromptStore {
 public:
  explicit Repo(std::shared_ptr<db::Pool> pool);
  ~Repo() override;

  // Inserts each built-in that has no row of its name with an empty or
  // null platform; existing rows are never changed.
  Status EnsureBuiltin();
  Result<PromptTemplate> Create(const std::string& name, const std::string& platform, const std::string& text);
  Result<PromptTemplate> Get(const std::string& id);
  Result<PromptTemplate> FindLatestByName(const std::string& name, const std::string& platform) override;
  // By name, then platform, then newest first.
  Result<std::vector<PromptTemplate>> List();
  Status Delete(const std::string& id);

 private:
  struct Lookup;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Lookup> lookup_;  // null when the file cannot be opened again
};

}  // namespace velmora::kb::prompt
