#pragma once
// A pooled connection borrowed for one operation, whose statements are
// interrupted once the operation's cancellation token is cancelled.
#include <memory>

#include "internal/db/pool.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::db {

class Session {
 public:
  Session(Lease lease, const CancellationToken& ctx);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Conn& conn() { return *lease_; }

 private:
  Lease lease_;
};

// "context canceled" when the token is already cancelled; else a connection.
Result<std::unique_ptr<Session>> open_session(Pool& pool, const CancellationToken& ctx);

}  // namespace velmora::kb::db
