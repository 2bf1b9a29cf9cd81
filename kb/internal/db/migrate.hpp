#pragma once
// Schema migrations: SQL files built into the program, all run at every start.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/pool.hpp"

namespace velmora::kb::db {

// The files of kb/migrations as built into the program (generated source).
std::span<const EmbeddedFile> embedded_migrations();

Status applyMigrations(Pool& pool);
Status applyMigrations(Pool& pool, std::span<const EmbeddedFile> files);
Status execMigration(Conn& conn, std::string_view name, std::string_view sql);
std::vector<std::string> splitSQLStatements(std::string_view sql);
bool isIgnorableMigrationError(const Error& e);
std::string_view firstLine(std::string_view text);

}  // namespace velmora::kb::db
