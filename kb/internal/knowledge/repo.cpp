/*
 * Stores knowledge bases as rows and reads them back as Base values. Each Repo method takes a
 * connection from the pool and leaves running the statement and wording its errors to the db
 * helpers; kColumns and read_row give Get and List the same view of a row. Update goes through Get
 * for its answer, so it asks the pool for a connection twice.
 */
#include "internal/knowledge/repo.hpp"

#include "internal/db/query.hpp"
#include "velmora/common/random.hpp"

namespace velmora::kb::knowledge {

void to_json(nlohmann::ordered_json& j, const Base& b) {
  j = nlohmann::ordered_json{{"id", b.id},
                             {"name", b.name},
                             {"description", b.description},
                             {"created_at", format_rfc3339(b.created_at)},
                             {"updated_at", format_rfc3339(b.updated_at)}};
}

namespace {
// The order is the contract with read_row, which reads by position; COALESCE turns a NULL
// description into "".
constexpr const char* kColumns = "id, name, COALESCE(description, ''), created_at, updated_at";

Base read_row(const db::Stmt& s) {
  return Base{s.text(0), s.text(1), s.text(2), parse_time(s.text(3)), parse_time(s.text(4))};
}
}  // namespace

Result<Base> Repo::Create(const std::string& name, const std::string& description) {
  if (name.empty()) return fail("name is required");
  Base b{"kb_" + uuid_v4(), name, description, Timestamp::now(), {}};
  // One moment serves both columns, so a base has equal times until it is changed.
  b.updated_at = b.created_at;
  std::string ts = format_db_time(b.created_at);
  auto r = db::exec(
      pool_->acquire(), "insert kb",
      "INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      db::Bind{b.id, b.name, b.description, ts, ts});
  if (!r) return fail(r.error());
  // Built in memory, not read back from the table.
  return b;
}

Result<Base> Repo::Get(const std::string& id) {
  return db::one(pool_->acquire(), "scan kb", std::string("SELECT ") + kColumns + " FROM knowledge_bases WHERE id = ?",
                 db::Bind{id}, read_row, ErrKnowledgeBaseNotFound);
}

Result<std::pair<std::vector<Base>, std::int64_t>> Repo::List(std::int64_t limit, std::int64_t offset) {
  return db::page(pool_->acquire(), {"count kb", {"query kb", "scan kb row"}}, "SELECT COUNT(*) FROM knowledge_bases",
                  std::string("SELECT ") + kColumns + " FROM knowledge_bases ORDER BY updated_at DESC LIMIT ? OFFSET ?",
                  db::Bind{}, limit, offset, read_row);
}

Result<Base> Repo::Update(const std::string& id, const std::string& name, const std::string& description) {
  if (name.empty()) return fail("name is required");
  // Both fields are overwritten, so an empty description erases the old one; an unknown id ends in
  // ErrKnowledgeBaseNotFound.
  auto r = db::exec_row(pool_->acquire(), "update kb",
                        "UPDATE knowledge_bases SET name = ?, description = ?, updated_at = ? WHERE id = ?",
                        db::Bind{name, description, format_db_time(Timestamp::now()), id}, ErrKnowledgeBaseNotFound);
  if (!r) return fail(r.error());
  // Read back because created_at is not known here.
  return Get(id);
}

Status Repo::Delete(const std::string& id) {
  return db::exec_row(pool_->acquire(), "delete kb", "DELETE FROM knowledge_bases WHERE id = ?", db::Bind{id},
                      ErrKnowledgeBaseNotFound);
}

}  // namespace velmora::kb::knowledge
