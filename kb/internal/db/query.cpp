/*
 * Resolves the connection a statement runs on, holding back a failed lease until prepare can
 * report it in the caller's word.
 */
#include "internal/db/query.hpp"

namespace velmora::kb::db {

On::On(Result<Lease>&& lease) {
  if (!lease) {
    error_ = std::move(lease.error());
    return;
  }
  lease_.emplace(std::move(*lease));
  // Points at the heap object the lease owns, so it stays valid when the On is moved.
  conn_ = &**lease_;
}

Result<Conn*> On::get(std::string_view word) {
  if (!conn_) return fail(in_words(error_ ? *error_ : Error("no connection"), word));
  return conn_;
}

Result<Stmt> prepare(On& on, std::string_view word, std::string_view sql) {
  auto c = on.get(word);
  if (!c) return fail(c.error());
  auto st = (*c)->prepare(sql);
  if (!st) return fail(in_words(st.error(), word));
  return st;
}

}  // namespace velmora::kb::db
