/*
 * Ties a leased connection to a cancellation token through SQLite's progress handler for as long
 * as the Session lives.
 */
#include "internal/db/session.hpp"

namespace velmora::kb::db {

namespace {
// A nonzero return makes SQLite interrupt the running statement.
int check_cancelled(void* token) { return static_cast<const CancellationToken*>(token)->is_cancelled() ? 1 : 0; }
}  // namespace

// SQLite keeps the address of ctx, so the token must outlive the session.
Session::Session(Lease lease, const CancellationToken& ctx) : lease_(std::move(lease)) {
  sqlite3_progress_handler(lease_->raw(), 1000, &check_cancelled, const_cast<CancellationToken*>(&ctx));
}

// Runs before lease_ is destroyed; otherwise the connection would go back with a handler still
// pointing at this token.
Session::~Session() { sqlite3_progress_handler(lease_->raw(), 0, nullptr, nullptr); }

Result<std::unique_ptr<Session>> open_session(Pool& pool, const CancellationToken& ctx) {
  if (ctx.is_cancelled()) return fail("context canceled");
  auto lease = pool.acquire();
  if (!lease) return fail(lease.error());
  return std::make_unique<Session>(std::move(*lease), ctx);
}

}  // namespace velmora::kb::db
