/*
 * Marks as failed the imports that a dead process left in processing, using a file lock to decide
 * whether another instance is alive. The exclusive lock can be had only while no one else holds
 * the shared one.
 */
#include "internal/knowledge/recovery.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "internal/db/timestamp.hpp"
#include "velmora/common/files.hpp"

namespace velmora::kb::knowledge {

Result<std::int64_t> FailInterruptedImports(db::Pool& pool) {
  auto c = pool.acquire();
  if (!c) return fail(c.error().wrap("fail interrupted imports"));
  auto st = (*c)->prepare("UPDATE articles SET status = 'failed', updated_at = ? WHERE status = 'processing'");
  if (!st) return fail(st.error().wrap("fail interrupted imports"));
  st->bind(1, format_db_time(Timestamp::now()));
  auto n = st->exec();
  if (!n) return fail(n.error().wrap("fail interrupted imports"));
  return *n;
}

Result<std::int64_t> RecoverInterruptedImports(db::Pool& pool, const std::string& lock_path) {
  auto lock = open_file(lock_path, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail("open instance lock: " + lock.error().message);
  // Once locked, the descriptor stays open for the life of the process: its
  // lock is this instance's presence.
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    // Waits while another instance is still in its exclusive phase, so this process does not go on
    // until that one's update is over.
    if (::flock(lock->get(), LOCK_SH) != 0) return fail("lock instance: " + std::string(std::strerror(errno)));
    lock->release();
    return 0;  // another instance is running
  }
  auto n = FailInterruptedImports(pool);
  ::flock(lock->get(), LOCK_SH);
  // Gives up ownership without closing, since closing the descriptor would drop the lock.
  lock->release();
  return n;
}

}  // namespace velmora::kb::knowledge
