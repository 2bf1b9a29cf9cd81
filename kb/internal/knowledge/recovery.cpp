#include "internal/knowledge/recovery.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/db/timestamp.hpp"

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
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open instance lock: " + std::string(std::strerror(errno)));
  // The descriptor stays open for the life of the process: its lock is this
  // instance's presence.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (::flock(fd, LOCK_SH) != 0) return fail("lock instance: " + std::string(std::strerror(errno)));
    return 0;  // another instance is running
  }
  auto n = FailInterruptedImports(pool);
  ::flock(fd, LOCK_SH);
  return n;
}

}  // namespace velmora::kb::knowledge
