#pragma once
// Statements in one call each: take the connection, prepare, bind, step and
// wrap every failure in the caller's words, then map the rows or report the
// missing one. A repository's function reads as its SQL and its row mapping.
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/db/pool.hpp"

namespace velmora::kb::db {

namespace detail {
template <class T>
void bind_one(Stmt& st, int& at, const T& v) {
  st.bind(at++, v);
}
// A list of texts fills one parameter per text.
inline void bind_one(Stmt& st, int& at, const std::vector<std::string>& texts) {
  for (const auto& t : texts) st.bind(at++, t);
}
}  // namespace detail

// The values of a statement's "?" parameters, in order: whatever Stmt::bind
// takes (an empty optional text binds NULL), and lists of texts. It holds
// references, so it is made in the call that runs the statement:
// db::one(conn, "scan kb", "SELECT ... WHERE id = ?", db::Bind{id}, ...).
template <class... Args>
class Bind {
 public:
  Bind(const Args&... args) : values_(args...) {}  // NOLINT: braced at the call

  // Binds from parameter 1 on; the index of the next parameter.
  int apply(Stmt& st) const {
    int at = 1;
    std::apply([&](const auto&... v) { (detail::bind_one(st, at, v), ...); }, values_);
    return at;
  }

 private:
  std::tuple<const Args&...> values_;
};
template <class... Args>
Bind(const Args&...) -> Bind<Args...>;

// Binds a Bind, or calls a binder `void(Stmt&)` (for named parameters).
template <class B>
void bind_to(Stmt& st, const B& bind) {
  if constexpr (std::invocable<const B&, Stmt&>) {
    bind(st);
  } else {
    bind.apply(st);
  }
}

// The context words of a statement's failures: `prepare` for taking the
// connection and preparing, `step` for a failing step (bind errors show
// there), `later` for a step failing after a row was read. One word serves
// all three; with two, `later` is `step`. An empty word passes the
// database's error on as it is.
struct Words {
  Words(const char* all) : Words(std::string_view(all)) {}         // NOLINT: one word
  Words(const std::string& all) : Words(std::string_view(all)) {}  // NOLINT: one word
  Words(std::string_view all) : prepare(all), step(all), later(all) {}
  Words(std::string_view prepare_word, std::string_view step_word)
      : prepare(prepare_word), step(step_word), later(step_word) {}
  Words(std::string_view prepare_word, std::string_view step_word, std::string_view later_word)
      : prepare(prepare_word), step(step_word), later(later_word) {}

  std::string_view prepare, step, later;
};

// The connection a statement runs on: one at hand (inside a transaction, or
// shared by several statements), or a lease just taken from the pool, which
// goes back when the call returns. A lease that could not be taken fails the
// statement under its `prepare` word.
class On {
 public:
  On(Conn& c) : conn_(&c) {}                 // NOLINT: implicit by design
  On(Result<Lease>&& lease);                 // NOLINT: implicit by design
  Result<Conn*> get(std::string_view word);  // the connection, or the failure to take it

 private:
  Conn* conn_ = nullptr;
  std::optional<Lease> lease_;
  std::optional<Error> error_;
};

// The statement prepared on `on` with its values bound.
Result<Stmt> prepare(On& on, std::string_view word, std::string_view sql);
template <class B>
Result<Stmt> prepare(On& on, std::string_view word, std::string_view sql, const B& bind) {
  auto st = prepare(on, word, sql);
  if (st) bind_to(*st, bind);
  return st;
}

// Runs a statement without rows; the number of rows it changed.
template <class B>
Result<std::int64_t> exec(On on, const Words& w, std::string_view sql, const B& bind) {
  auto st = prepare(on, w.prepare, sql, bind);
  if (!st) return fail(st.error());
  auto n = st->exec();
  if (!n) return fail(in_words(n.error(), w.step));
  return *n;
}

// Runs an UPDATE or DELETE that must change a row; `missing` when it changed none.
template <class B>
Status exec_row(On on, const Words& w, std::string_view sql, const B& bind, const Sentinel& missing) {
  auto n = exec(std::move(on), w, sql, bind);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(missing);
  return {};
}

// Calls `fn(const Stmt&)` for every row of a query.
template <class B, class Fn>
Status each(On on, const Words& w, std::string_view sql, const B& bind, Fn&& fn) {
  auto st = prepare(on, w.prepare, sql, bind);
  if (!st) return fail(st.error());
  for (bool read = false;; read = true) {
    auto row = st->step();
    if (!row) return fail(in_words(row.error(), read ? w.later : w.step));
    if (!*row) return {};
    fn(std::as_const(*st));
  }
}

template <class Read>
using RowOf = std::decay_t<std::invoke_result_t<Read&, const Stmt&>>;

// The first row of a query mapped by `read`; nullopt when there is none.
template <class B, class Read>
Result<std::optional<RowOf<Read>>> first(On on, const Words& w, std::string_view sql, const B& bind, Read&& read) {
  auto st = prepare(on, w.prepare, sql, bind);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(in_words(row.error(), w.step));
  if (!*row) return std::optional<RowOf<Read>>();
  return std::optional<RowOf<Read>>(std::invoke(read, std::as_const(*st)));
}

// The first row of a query mapped by `read`; `missing` when there is none.
template <class B, class Read>
Result<RowOf<Read>> one(On on, const Words& w, std::string_view sql, const B& bind, Read&& read,
                        const Sentinel& missing) {
  auto row = first(std::move(on), w, sql, bind, std::forward<Read>(read));
  if (!row) return fail(row.error());
  if (!*row) return fail(missing);
  return std::move(**row);
}

// Every row of a query mapped by `read`, in the query's order.
template <class B, class Read>
Result<std::vector<RowOf<Read>>> all(On on, const Words& w, std::string_view sql, const B& bind, Read&& read) {
  std::vector<RowOf<Read>> out;
  auto r = each(std::move(on), w, sql, bind, [&](const Stmt& s) { out.push_back(std::invoke(read, s)); });
  if (!r) return fail(r.error());
  return out;
}

// The first column of a query's first row as an integer (a COUNT(*)); 0 without a row.
template <class B>
Result<std::int64_t> count(On on, const Words& w, std::string_view sql, const B& bind) {
  auto n = first(std::move(on), w, sql, bind, [](const Stmt& s) { return s.integer(0); });
  if (!n) return fail(n.error());
  return n->value_or(0);
}

// A page of rows and the number of all rows.
template <class Row>
using Page = std::pair<std::vector<Row>, std::int64_t>;
inline constexpr std::int64_t kDefaultPageSize = 10;

struct PageWords {
  Words count;  // also taking the connection
  Words rows;
};

// `count_sql` counts the rows that `rows_sql` pages through; both take the
// values of `filter`, and `rows_sql` ends in "LIMIT ? OFFSET ?". A limit
// <= 0 means kDefaultPageSize, an offset < 0 means 0; both run on one
// connection.
template <class... Args, class Read>
Result<Page<RowOf<Read>>> page(On on, const PageWords& w, std::string_view count_sql, std::string_view rows_sql,
                               const Bind<Args...>& filter, std::int64_t limit, std::int64_t offset, Read&& read) {
  auto c = on.get(w.count.prepare);
  if (!c) return fail(c.error());
  auto total = count(**c, w.count, count_sql, filter);
  if (!total) return fail(total.error());
  if (limit <= 0) limit = kDefaultPageSize;
  if (offset < 0) offset = 0;
  auto bind = [&](Stmt& st) {
    int at = filter.apply(st);
    st.bind(at, limit).bind(at + 1, offset);
  };
  auto rows = all(**c, w.rows, rows_sql, bind, std::forward<Read>(read));
  if (!rows) return fail(rows.error());
  return Page<RowOf<Read>>{std::move(*rows), *total};
}

}  // namespace velmora::kb::db
