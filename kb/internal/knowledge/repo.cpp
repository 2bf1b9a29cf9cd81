#include "internal/knowledge/repo.hpp"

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
constexpr const char* kColumns = "id, name, COALESCE(description, ''), created_at, updated_at";

Base read_row(const db::Stmt& s) {
  return Base{s.text(0), s.text(1), s.text(2), parse_time(s.text(3)), parse_time(s.text(4))};
}
}  // namespace

Result<Base> Repo::Create(const std::string& name, const std::string& description) {
  if (name.empty()) return fail("name is required");
  Base b{"kb_" + uuid_v4(), name, description, Timestamp::now(), {}};
  b.updated_at = b.created_at;
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("insert kb"));
  auto st = (*conn)->prepare(
      "INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?, ?, ?, ?, ?)");
  if (!st) return fail(st.error().wrap("insert kb"));
  std::string ts = format_db_time(b.created_at);
  st->bind(1, b.id).bind(2, b.name).bind(3, b.description).bind(4, ts).bind(5, ts);
  if (auto r = st->exec(); !r) return fail(r.error().wrap("insert kb"));
  return b;
}

Result<Base> Repo::Get(const std::string& id) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("scan kb"));
  auto st = (*conn)->prepare(std::string("SELECT ") + kColumns + " FROM knowledge_bases WHERE id = ?");
  if (!st) return fail(st.error().wrap("scan kb"));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error().wrap("scan kb"));
  if (!*row) return fail(ErrKnowledgeBaseNotFound);
  return read_row(*st);
}

Result<std::pair<std::vector<Base>, std::int64_t>> Repo::List(std::int64_t limit, std::int64_t offset) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("count kb"));
  std::int64_t total = 0;
  {
    auto st = (*conn)->prepare("SELECT COUNT(*) FROM knowledge_bases");
    if (!st) return fail(st.error().wrap("count kb"));
    auto row = st->step();
    if (!row) return fail(row.error().wrap("count kb"));
    total = st->integer(0);
  }
  if (limit <= 0) limit = 10;
  if (offset < 0) offset = 0;
  auto st = (*conn)->prepare(std::string("SELECT ") + kColumns +
                             " FROM knowledge_bases ORDER BY updated_at DESC LIMIT ? OFFSET ?");
  if (!st) return fail(st.error().wrap("query kb"));
  st->bind(1, limit).bind(2, offset);
  std::vector<Base> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error().wrap("scan kb row"));
    if (!*row) break;
    rows.push_back(read_row(*st));
  }
  return std::pair{std::move(rows), total};
}

Result<Base> Repo::Update(const std::string& id, const std::string& name, const std::string& description) {
  if (name.empty()) return fail("name is required");
  {
    auto conn = pool_->acquire();
    if (!conn) return fail(conn.error().wrap("update kb"));
    auto st = (*conn)->prepare("UPDATE knowledge_bases SET name = ?, description = ?, updated_at = ? WHERE id = ?");
    if (!st) return fail(st.error().wrap("update kb"));
    st->bind(1, name).bind(2, description).bind(3, format_db_time(Timestamp::now())).bind(4, id);
    auto changed = st->exec();
    if (!changed) return fail(changed.error().wrap("update kb"));
    if (*changed == 0) return fail(ErrKnowledgeBaseNotFound);
  }
  return Get(id);
}

Status Repo::Delete(const std::string& id) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("delete kb"));
  auto st = (*conn)->prepare("DELETE FROM knowledge_bases WHERE id = ?");
  if (!st) return fail(st.error().wrap("delete kb"));
  st->bind(1, id);
  auto changed = st->exec();
  if (!changed) return fail(changed.error().wrap("delete kb"));
  if (*changed == 0) return fail(ErrKnowledgeBaseNotFound);
  return {};
}

}  // namespace velmora::kb::knowledge
