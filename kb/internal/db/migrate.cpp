/*
 * Migration files are filtered, sorted by name and run statement by statement on one pooled
 * connection. No record of applied files is kept here, so a repeated run relies on errors about
 * existing tables or columns being passed over. Any other error stops the run and is wrapped with
 * the statement's first line and the file name.
 */
#include "internal/db/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::db {

std::string_view firstLine(std::string_view text) {
  auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Whole-line comments go first, so a semicolon inside one does not split anything. "A;\n-- x;\nB;"
// becomes "A;\nB;\n" and yields "A", "\nB" and "\n"; the caller trims the pieces and skips the
// blank one.
std::vector<std::string> splitSQLStatements(std::string_view sql) {
  std::string kept;
  size_t start = 0;
  for (;;) {
    size_t nl = sql.find('\n', start);
    std::string_view line = sql.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!trim_unicode_space(line).starts_with("--")) {
      kept.append(line);
      kept.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t semi = kept.find(';', from);
    out.push_back(kept.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  return out;
}

// SQLite's message text is matched in lower case, so the check depends on its wording.
bool isIgnorableMigrationError(const Error& e) {
  std::string t = e.text();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t.find("duplicate column name") != std::string::npos || t.find("already exists") != std::string::npos;
}

Status execMigration(Conn& conn, std::string_view /*name*/, std::string_view sql) {
  for (const auto& raw : splitSQLStatements(sql)) {
    std::string_view stmt = trim_unicode_space(raw);
    if (stmt.empty()) continue;
    // An ignorable error skips only this statement; the ones after it still run.
    if (auto r = conn.exec(stmt); !r && !isIgnorableMigrationError(r.error())) {
      // %q: the first line as a quoted, escaped text.
      std::string quoted = nlohmann::json(std::string(firstLine(stmt))).dump();
      return fail(r.error().wrap(fmt::format("stmt {}", quoted)));
    }
  }
  return {};
}

Status applyMigrations(Pool& pool, std::span<const EmbeddedFile> files) {
  std::vector<EmbeddedFile> sql;
  for (const auto& f : files) {
    if (f.name.ends_with(".sql") && f.name.find('/') == std::string_view::npos) sql.push_back(f);
  }
  // Names compare byte by byte, so "10.sql" runs before "2.sql"; numbers need leading zeros to
  // keep their order.
  std::sort(sql.begin(), sql.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  for (const auto& f : sql) {
    if (auto r = execMigration(**conn, f.name, f.data); !r) {
      return fail(r.error().wrap(fmt::format("exec {}", f.name)));
    }
  }
  return {};
}

Status applyMigrations(Pool& pool) { return applyMigrations(pool, embedded_migrations()); }

}  // namespace velmora::kb::db
