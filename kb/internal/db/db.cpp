/*
 * The database is opened in steps that each depend on the one before, and the pool is handed out
 * only when all have succeeded. A failure after the pool exists closes it and returns the error
 * with the step's name.
 */
#include "internal/db/db.hpp"

#include "internal/db/migrate.hpp"

namespace velmora::kb::db {

Result<std::shared_ptr<Pool>> Open(const std::string& path) {
  if (auto v = register_vec_extension(); !v) return fail(v.error().wrap("open sqlite"));
  auto pool = std::make_shared<Pool>(path, Pool::Limits{});
  {
    // The inner block returns this lease before the migrations acquire their own connection.
    auto conn = pool->acquire();
    if (!conn) {
      pool->close();
      return fail(conn.error().wrap("ping sqlite"));
    }
    auto ping = (*conn)->exec("SELECT 1");
    if (!ping) {
      pool->close();
      return fail(ping.error().wrap("ping sqlite"));
    }
  }
  if (auto m = applyMigrations(*pool); !m) {
    pool->close();
    return fail(m.error().wrap("migrations"));
  }
  return pool;
}

}  // namespace velmora::kb::db
