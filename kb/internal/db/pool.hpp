#pragma once
// The one connection pool of the service: every connection has sqlite-vec,
// WAL, a 5000 ms busy time-out and foreign keys; at most 8 open, 2 idle.
// Every borrowing of a connection goes through Pool::acquire.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/sqlite.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::db {

class Pool;

// A connection on loan; goes back to the pool when destroyed. A lease taken
// under a cancellation token interrupts its statements once the token is
// cancelled.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  // Gives the connection back before the lease ends.
  void reset();

 private:
  friend class Pool;
  void interrupt_on(const CancellationToken& ctx);

  Pool* pool_;
  std::unique_ptr<Conn> conn_;
  // On the heap: SQLite's progress handler holds its address across moves.
  std::unique_ptr<CancellationToken> ctx_;
};

class Pool {
 public:
  struct Limits {
    size_t max_open = 8;
    size_t max_idle = 2;
  };
  Pool(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}
  ~Pool();

  // Borrows a connection, opening one when none is idle and fewer than
  // max_open exist; otherwise waits for one to come back.
  Result<Lease> acquire();
  // The same for one operation: "context canceled" when the token already
  // is, and the lease's statements are interrupted once it is.
  Result<Lease> acquire(const CancellationToken& ctx);
  void close();
  const std::string& path() const { return path_; }
  // A connection of its own on the pool's (existing) file, outside the
  // pool's count: for a reader that keeps its statements prepared.
  Result<Conn> open_beside() const;

 private:
  friend class Lease;
  void give_back(std::unique_ptr<Conn> c);
  Result<std::unique_ptr<Conn>> open_one();

  std::string path_;
  Limits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// The error in a context word ("word: cause"); an empty word passes it on as
// it is.
inline Error in_words(const Error& e, std::string_view word) { return word.empty() ? e : e.wrap(word); }

// Context words of a transaction's own failures; an empty one passes the
// database's error on as it is.
struct TxWords {
  std::string_view begin = "begin";
  std::string_view commit = "commit";
};

// Runs `fn(conn)` inside BEGIN IMMEDIATE ... COMMIT; rolls back when it fails.
template <class Fn>
auto in_transaction(Conn& c, Fn&& fn, TxWords words = {}) -> decltype(fn(c)) {
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return fail(in_words(b.error(), words.begin));
  auto r = fn(c);
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  if (auto cm = c.exec("COMMIT"); !cm) {
    (void)c.exec("ROLLBACK");
    return fail(in_words(cm.error(), words.commit));
  }
  return r;
}

}  // namespace velmora::kb::db
