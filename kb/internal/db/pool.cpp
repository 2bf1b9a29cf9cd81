/*
 * Connections are opened on demand up to `max_open`, lent out as leases and kept for reuse up to
 * `max_idle`. `open_` counts lent, idle and currently opening connections; it changes only under
 * `mu_`, as does `idle_`. A lease gives its connection back through `give_back`, which wakes one
 * waiter in `acquire`. After `close`, acquiring fails and returned connections are dropped.
 */
#include "internal/db/pool.hpp"

namespace velmora::kb::db {

namespace {
int check_cancelled(void* token) { return static_cast<const CancellationToken*>(token)->is_cancelled() ? 1 : 0; }

// A connection on `path` that waits up to 5 s for another writer's lock.
Result<Conn> open_file(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Ownership is taken before the result check, since SQLite can hand back a handle even when
  // opening fails.
  Conn conn(raw);
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, 5000);
  return conn;
}
}  // namespace

Lease::~Lease() { reset(); }

void Lease::reset() {
  if (!conn_) return;
  // The handler points at this lease's token, so it must be gone before another lease gets the
  // connection.
  if (ctx_) sqlite3_progress_handler(conn_->raw(), 0, nullptr, nullptr);
  if (pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
}

void Lease::interrupt_on(const CancellationToken& ctx) {
  // The token copy lives on the heap, so its address stays the same when the lease is moved.
  ctx_ = std::make_unique<CancellationToken>(ctx);
  sqlite3_progress_handler(conn_->raw(), 1000, &check_cancelled, ctx_.get());
}

Pool::~Pool() { close(); }

// Without the CREATE flag a missing file is an error, and this connection is not counted in
// `open_`.
Result<Conn> Pool::open_beside() const { return open_file(path_, SQLITE_OPEN_READWRITE); }

Result<std::unique_ptr<Conn>> Pool::open_one() {
  auto opened = open_file(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return fail(opened.error());
  auto conn = std::make_unique<Conn>(std::move(*opened));
  // Pages are memory-mapped: nearest-neighbour queries read every vector, and
  // mapped reads cost about half of copying them through the page cache.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA mmap_size=1073741824"}) {
    auto st = conn->prepare(pragma);
    if (!st) return fail(st.error());
    if (auto r = st->step(); !r) return fail(r.error());
  }
  return conn;
}

Result<Lease> Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("sql: database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < limits_.max_open) {
      // The slot is reserved before unlocking, so others cannot exceed the limit while the file is
      // opened outside the lock; a failed open frees it and wakes a waiter.
      ++open_;
      lock.unlock();
      auto c = open_one();
      if (!c) {
        std::lock_guard relock(mu_);
        --open_;
        cv_.notify_one();
        return fail(c.error());
      }
      return Lease(this, std::move(*c));
    }
    cv_.wait(lock);
  }
}

Result<Lease> Pool::acquire(const CancellationToken& ctx) {
  if (ctx.is_cancelled()) return fail("context canceled");
  auto lease = acquire();
  if (lease) lease->interrupt_on(ctx);
  return lease;
}

void Pool::give_back(std::unique_ptr<Conn> c) {
  // Declared outside the locked block so that a surplus connection is destroyed after the mutex is
  // released.
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    if (closed_ || idle_.size() >= limits_.max_idle) {
      drop = std::move(c);
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Only idle connections leave the count here; lent ones are subtracted when they come back.
    open_ -= idle_.size();
    drop.swap(idle_);
  }
  cv_.notify_all();
}

}  // namespace velmora::kb::db
