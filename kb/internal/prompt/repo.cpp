#include <fmt/format.h>

#include "internal/db/query.hpp"
#include "internal/prompt/prompt.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::prompt {

void to_json(nlohmann::ordered_json& j, const PromptTemplate& t) {
  j = nlohmann::ordered_json{{"id", t.id},
                             {"name", t.name},
                             {"platform", t.platform},
                             {"template", t.template_text},
                             {"created_at", format_rfc3339(t.created_at)}};
}

Result<std::string> Render(std::string_view text, const Value& data) {
  auto t = Template::Parse(text);
  if (!t) return fail(t.error().wrap("parse"));
  auto out = t->Execute(data);
  if (!out) return fail(out.error().wrap("execute"));
  return out;
}

namespace {

constexpr const char* kColumns = "id, name, COALESCE(platform, ''), template, created_at";

PromptTemplate read_row(const db::Stmt& s) {
  return PromptTemplate{s.text(0), s.text(1), s.text(2), s.text(3), parse_time(s.text(4))};
}

Status insert(db::On on, const PromptTemplate& t) {
  auto r = db::exec(std::move(on), "",
                    "INSERT INTO prompt_templates (id, name, platform, template, created_at) VALUES (?, ?, ?, ?, ?)",
                    db::Bind{t.id, t.name, t.platform, t.template_text, format_db_time(t.created_at)});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Status Repo::EnsureBuiltin() {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("count builtin"));
  for (const auto& b : Builtins()) {
    std::string name(b.name);
    auto n = db::count(**conn, "count builtin " + name,
                       "SELECT COUNT(*) FROM prompt_templates WHERE name = ? AND (platform IS NULL OR platform = '')",
                       db::Bind{name});
    if (!n) return fail(n.error());
    if (*n != 0) continue;
    PromptTemplate t{"tpl_" + uuid_v4(), name, "", std::string(b.text), Timestamp::now()};
    if (auto r = insert(**conn, t); !r) return fail(r.error().wrap("insert builtin " + name));
  }
  return {};
}

Result<PromptTemplate> Repo::Create(const std::string& name, const std::string& platform, const std::string& text) {
  if (trim_unicode_space(name).empty() || trim_unicode_space(text).empty())
    return fail("name and template are required");
  if (text.size() > Template::kMaxTextBytes)
    return fail(fmt::format("template exceeds the limit of {} bytes", Template::kMaxTextBytes));
  if (auto t = Template::Parse(text); !t) return fail(t.error().wrap("template syntax"));
  PromptTemplate t{"tpl_" + uuid_v4(), name, platform, text, Timestamp::now()};
  if (auto r = insert(pool_->acquire(), t); !r) return fail(r.error().wrap("insert tpl"));
  return t;
}

Result<PromptTemplate> Repo::Get(const std::string& id) {
  return db::one(pool_->acquire(), "get tpl", std::string("SELECT ") + kColumns + " FROM prompt_templates WHERE id = ?",
                 db::Bind{id}, read_row, ErrTemplateNotFound);
}

Result<PromptTemplate> Repo::FindLatestByName(const std::string& name, const std::string& platform) {
  return db::one(pool_->acquire(), "find tpl",
                 std::string("SELECT ") + kColumns +
                     " FROM prompt_templates WHERE name = ? AND COALESCE(platform, '') = ?"
                     " ORDER BY created_at DESC, rowid DESC LIMIT 1",
                 db::Bind{name, platform}, read_row, ErrTemplateNotFound);
}

Result<std::vector<PromptTemplate>> Repo::List() {
  return db::all(pool_->acquire(), {"list tpl", "scan tpl"},
                 std::string("SELECT ") + kColumns +
                     " FROM prompt_templates ORDER BY name ASC, COALESCE(platform, '') ASC,"
                     " created_at DESC, rowid DESC",
                 db::Bind{}, read_row);
}

Status Repo::Delete(const std::string& id) {
  return db::exec_row(pool_->acquire(), "delete tpl", "DELETE FROM prompt_templates WHERE id = ?", db::Bind{id},
                      ErrTemplateNotFound);
}

}  // namespace velmora::kb::prompt
