/*
 * Renders prompt templates and keeps their rows in the prompt_templates table. Rendering takes
 * text, not a row: a caller finds a row through Repo and passes its text to Render, which reuses
 * parsed forms shared by the whole process. Saving a template adds a row, so several rows may
 * share a name and platform, and lookup picks the newest.
 */
#include <fmt/format.h>

#include <map>
#include <mutex>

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

namespace {

// The parsed forms of the last texts rendered: the same few templates serve
// every generation, and a template never changes once parsed. Long texts
// are parsed on each call rather than held.
constexpr std::size_t kParsedKept = 16;
// A text of exactly 65536 bytes is still kept, so 16 kept texts come to at most 1 MiB of keys.
constexpr std::size_t kParsedTextBytes = 64u << 10;

// Returns a copy made under the lock; copies share the parsed nodes through a shared_ptr, so a
// later clear() cannot pull them from under a running Execute.
Result<Template> parsed(std::string_view text) {
  static std::mutex mu;
  // The transparent std::less<> lets find() take the string_view without building a string.
  static std::map<std::string, Template, std::less<>> kept;
  {
    std::lock_guard lock(mu);
    if (auto it = kept.find(text); it != kept.end()) return it->second;
  }
  // Parsed outside the lock, so a slow parse holds up no other render. Two threads may parse the
  // same text; emplace then leaves the entry already there.
  auto t = Template::Parse(text);
  if (!t || text.size() > kParsedTextBytes) return t;
  std::lock_guard lock(mu);
  // Eviction drops everything at once: with 16 held, the next new text empties the map and is then
  // the only entry.
  if (kept.size() >= kParsedKept) kept.clear();
  kept.emplace(std::string(text), *t);
  return t;
}

}  // namespace

Result<std::string> Render(std::string_view text, const Value& data) {
  auto t = parsed(text);
  if (!t) return fail(t.error().wrap("parse"));
  auto out = t->Execute(data);
  if (!out) return fail(out.error().wrap("execute"));
  return out;
}

namespace {

// read_row takes these by position, so the order here and there must change together.
constexpr const char* kColumns = "id, name, COALESCE(platform, ''), template, created_at";
// A null platform matches an empty one, and rowid settles equal created_at values in favour of the
// later row.
const std::string kFindLatest = std::string("SELECT ") + kColumns +
                                " FROM prompt_templates WHERE name = ? AND COALESCE(platform, '') = ?"
                                " ORDER BY created_at DESC, rowid DESC LIMIT 1";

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

// The first row of a prepared query with bound texts, or the sentinel.
Result<PromptTemplate> first_row(db::Stmt& st, const std::vector<std::string>& args, const char* context) {
  // SQLite numbers parameters from 1, so args[0] goes to the first placeholder.
  for (size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
  auto row = st.step();
  if (!row) return fail(row.error().wrap(context));
  if (!*row) return fail(ErrTemplateNotFound);
  return read_row(st);
}

}  // namespace

// The newest template of a name, read afresh on every call (an edit made
// anywhere is used by the next generation) on a connection of its own that
// keeps the statement prepared; its read ends with each call.
struct Repo::Lookup {
  // Held from binding to reset, since callers share one statement and its bindings.
  std::mutex mu;
  db::Conn conn;
  db::Stmt find;
};

// Any early return leaves lookup_ null, and FindLatestByName then goes through the pool.
Repo::Repo(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {
  if (!pool_) return;
  auto conn = pool_->open_beside();
  if (!conn) return;
  auto l = std::make_unique<Lookup>();
  l->conn = std::move(*conn);
  auto st = l->conn.prepare(kFindLatest);
  if (!st) return;
  l->find = std::move(*st);
  lookup_ = std::move(l);
}

Repo::~Repo() = default;

Status Repo::EnsureBuiltin() {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("count builtin"));
  for (const auto& b : Builtins()) {
    std::string name(b.name);
    auto n = db::count(**conn, "count builtin " + name,
                       "SELECT COUNT(*) FROM prompt_templates WHERE name = ? AND (platform IS NULL OR platform = '')",
                       db::Bind{name});
    if (!n) return fail(n.error());
    // A row with a platform set does not count, so the built-in is still added beside it.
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
  // Parsed only to reject bad syntax; the text itself is stored as given.
  if (auto t = Template::Parse(text); !t) return fail(t.error().wrap("template syntax"));
  PromptTemplate t{"tpl_" + uuid_v4(), name, platform, text, Timestamp::now()};
  if (auto r = insert(pool_->acquire(), t); !r) return fail(r.error().wrap("insert tpl"));
  return t;
}

Result<PromptTemplate> Repo::Get(const std::string& id) {
  return db::one(pool_->acquire(), "get tpl", std::string("SELECT ") + kColumns + " FROM prompt_templates WHERE id = ?",
                 db::Bind{id}, read_row, ErrTemplateNotFound);
}

// The platform must match exactly: a name stored only without a platform is not found when one is
// asked for.
Result<PromptTemplate> Repo::FindLatestByName(const std::string& name, const std::string& platform) {
  if (lookup_) {
    std::lock_guard lock(lookup_->mu);
    // The row is copied into t before the reset ends the read.
    auto t = first_row(lookup_->find, {name, platform}, "find tpl");
    (void)lookup_->find.reset();
    return t;
  }
  return db::one(pool_->acquire(), "find tpl", kFindLatest, db::Bind{name, platform}, read_row, ErrTemplateNotFound);
}

Result<std::vector<PromptTemplate>> Repo::List() {
  return db::all(pool_->acquire(), {"list tpl", "scan tpl"},
                 std::string("SELECT ") + kColumns +
                     " FROM prompt_templates ORDER BY name ASC, COALESCE(platform, '') ASC,"
                     " created_at DESC, rowid DESC",
                 db::Bind{}, read_row);
}

// Deleting the newest row brings the next older one back into use; a built-in whose last
// platformless row is gone returns at the next EnsureBuiltin.
Status Repo::Delete(const std::string& id) {
  return db::exec_row(pool_->acquire(), "delete tpl", "DELETE FROM prompt_templates WHERE id = ?", db::Bind{id},
                      ErrTemplateNotFound);
}

}  // namespace velmora::kb::prompt
