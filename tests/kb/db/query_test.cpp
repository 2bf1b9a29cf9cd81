/*
 * Checks that the query helpers bind values in order, read rows through a callback and report
 * failures under the caller's word. Before each test SetUp fills a table in a new temporary
 * database, and the tests then borrow connections from the fixture's pool. Where a helper is given
 * the result of acquire itself, a failed borrow comes back as that helper's error. error_of turns
 * a result into text, so that the case tables can hold success and failure side by side.
 */
#include "internal/db/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

using namespace velmora::kb;
using velmora::CancellationToken;
using velmora::test::TempHome;

namespace {

constexpr Sentinel ErrThingNotFound{"thing not found"};

// Twelve rows a01..a12 with n = 1..12; the rows from a07 on carry a note.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value()) << c.error().text();
    ASSERT_TRUE((*c)->exec("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL, note TEXT)").has_value());
    for (int i = 1; i <= 12; ++i) {
      char id[16];
      // Two digits make the ids sort as text in the order of n: a02 comes before a10.
      std::snprintf(id, sizeof id, "a%02d", i);
      // An empty optional is bound as NULL, so a01 to a06 have no note.
      std::optional<std::string> note;
      if (i >= 7) note = "note " + std::to_string(i);
      auto r = db::exec(**c, "seed", "INSERT INTO t (id, n, note) VALUES (?, ?, ?)", db::Bind{id, i, note});
      ASSERT_TRUE(r.has_value()) << r.error().text();
    }
  }

  // The fallback of -1 keeps a failed query from looking like an empty table.
  std::int64_t rows() { return db::count(pool->acquire(), "count", "SELECT COUNT(*) FROM t", db::Bind{}).value_or(-1); }

  TempHome home;
  // Declared after home because its path is built from it; it is also destroyed first, before the
  // directory's object.
  std::shared_ptr<db::Pool> pool = std::make_shared<db::Pool>(home.path() + "/q.db", db::Pool::Limits{2, 2});
};

// Both readers take column 0, so a statement used with them must select the wanted column first.
std::int64_t read_n(const db::Stmt& s) { return s.integer(0); }
std::string read_id(const db::Stmt& s) { return s.text(0); }

// An error text, or "" for a value.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error().text();
}

}  // namespace

TEST_F(QueryTest, OneRowFoundMissingOrFailedInTheCallersWord) {
  constexpr const char* kById = "SELECT n FROM t WHERE id = ?";
  struct Case {
    const char* name;
    const char* word;
    const char* sql;
    // Each string fills one placeholder, so two ids for the single one in kById are a bind error.
    std::vector<std::string> ids;
    // Compared just when a row was found; the 0 of the failing cases is a filler.
    std::int64_t want;       // the row's n when found
    const char* want_error;  // "" when found
  } cases[] = {
      {"found", "get thing", kById, {"a03"}, 3, ""},
      {"found by two values", "get thing", "SELECT n FROM t WHERE id IN (?, ?) ORDER BY n DESC", {"a02", "a05"}, 5, ""},
      {"not found", "get thing", kById, {"zz"}, 0, "thing not found"},
      {"bind error", "get thing", kById, {"a01", "a02"}, 0, "get thing: column index out of range"},
      {"prepare error", "get thing", "SELECT n FROM nowhere", {}, 0, "get thing: no such table: nowhere"},
      {"step error", "get thing", "SELECT abs(-9223372036854775807 - 1)", {}, 0, "get thing: integer overflow"},
      {"empty word passes the error on", "", kById, {"a01", "a02"}, 0, "column index out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db::one(pool->acquire(), c.word, c.sql, db::Bind{c.ids}, read_n, ErrThingNotFound);
    EXPECT_EQ(error_of(r), c.want_error);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // Not found is the sentinel itself, which callers recognise.
  auto missing = db::one(pool->acquire(), "get thing", kById, db::Bind{"zz"}, read_n, ErrThingNotFound);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrThingNotFound));
  // first() tells a missing row apart without a sentinel.
  auto none = db::first(pool->acquire(), "get thing", kById, db::Bind{"zz"}, read_n);
  // The outer value says that the query ran, the empty inner one that it found no row.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(QueryTest, BindFillsTheParametersInOrder) {
  struct Row {
    std::string text;
    std::int64_t integer;
    double real;
    bool null;
    std::string list0, list1;
  };
  std::optional<std::string> nothing;
  std::vector<std::string> list{"x", "y"};
  auto r = db::one(
      pool->acquire(), "", "SELECT ?, ?, ?, ? IS NULL, ?, ?",
      db::Bind{std::string("a"), std::int64_t{2}, 1.5, nothing, list},
      [](const db::Stmt& s) {
        // The fourth column is the result of IS NULL, which SQLite gives as 1 or 0.
        return Row{s.text(0), s.integer(1), s.real(2), s.integer(3) == 1, s.text(4), s.text(5)};
      },
      ErrThingNotFound);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, "a");
  EXPECT_EQ(r->integer, 2);
  EXPECT_EQ(r->real, 1.5);
  EXPECT_TRUE(r->null);
  EXPECT_EQ(r->list0, "x");
  EXPECT_EQ(r->list1, "y");
}

TEST_F(QueryTest, ExecRowReportsAMissingRowAndChangesNothing) {
  struct Case {
    const char* name;
    const char* sql;
    std::string id;
    const char* want_error;
    // The cases share one table and run in order: the first takes it from 12 rows to 11, and the
    // others must leave it there.
    std::int64_t rows_after;
  } cases[] = {
      {"delete of a present id", "DELETE FROM t WHERE id = ?", "a01", "", 11},
      {"delete of a missing id", "DELETE FROM t WHERE id = ?", "zz", "thing not found", 11},
      {"update of a missing id", "UPDATE t SET n = n + 1 WHERE id = ?", "zz", "thing not found", 11},
      {"update that breaks a constraint", "UPDATE t SET id = 'a02' WHERE id = ?", "a03",
       "change thing: UNIQUE constraint failed: t.id", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A statement that succeeds but touches no row is reported as the sentinel, without the word
    // in front. A constraint failure keeps its own text behind the word.
    auto r = db::exec_row(pool->acquire(), "change thing", c.sql, db::Bind{c.id}, ErrThingNotFound);
    EXPECT_EQ(error_of(r), c.want_error);
    EXPECT_EQ(rows(), c.rows_after);
  }
  auto missing = db::exec_row(pool->acquire(), "delete thing", "DELETE FROM t WHERE id = ?", db::Bind{"zz"},
                              ErrThingNotFound);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrThingNotFound));
}

TEST_F(QueryTest, PageCountsAllAndReadsTheWindow) {
  struct Case {
    const char* name;
    // The filter value goes to both statements. With 10, the rows a10 to a12 match, so the total
    // is 3; offset 1 skips a10 and limit 2 reads the other two.
    std::int64_t min_n, limit, offset;
    std::vector<std::string> want;
    std::int64_t want_total;
  } cases[] = {
      {"first page", 0, 3, 0, {"a01", "a02", "a03"}, 12},
      {"last page cut short", 0, 5, 10, {"a11", "a12"}, 12},
      {"past the end", 0, 5, 12, {}, 12},
      {"far past the end", 0, 5, 1000, {}, 12},
      {"no limit means ten", 0, 0, 0, {"a01", "a02", "a03", "a04", "a05", "a06", "a07", "a08", "a09", "a10"}, 12},
      {"negative offset means the start", 0, 2, -4, {"a01", "a02"}, 12},
      {"the filter bounds the count too", 10, 2, 1, {"a11", "a12"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller binds just the filter. The row query must end in LIMIT and OFFSET placeholders,
    // in that order, which page fills after the caller's values.
    auto p = db::page(
        pool->acquire(), {"count things", {"query things", "scan thing"}}, "SELECT COUNT(*) FROM t WHERE n >= ?",
        "SELECT id FROM t WHERE n >= ? ORDER BY n LIMIT ? OFFSET ?", db::Bind{c.min_n}, c.limit, c.offset, read_id);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->first, c.want);
    EXPECT_EQ(p->second, c.want_total);
  }
}

TEST_F(QueryTest, StepFailuresTakeTheWordOfWhereTheyHappen) {
  // abs() of the smallest integer fails on the row it reaches (rows come in
  // the order they were written).
  const char* sql = "SELECT CASE WHEN n = ? THEN abs(n - n - 9223372036854775807 - 1) ELSE n END FROM t";
  const db::Words words{"query things", "query things", "scan thing"};
  // Failing on the first row gives "query things", on the second "scan thing".
  EXPECT_EQ(error_of(db::all(pool->acquire(), words, sql, db::Bind{1}, read_n)), "query things: integer overflow");
  EXPECT_EQ(error_of(db::all(pool->acquire(), words, sql, db::Bind{2}, read_n)), "scan thing: integer overflow");
  // A single string in place of the three words is used for a later row as well.
  EXPECT_EQ(error_of(db::all(pool->acquire(), "list things", sql, db::Bind{2}, read_n)),
            "list things: integer overflow");

  // No row has n = 0, so abs() is never reached and all twelve rows are read.
  auto all = db::all(pool->acquire(), words, sql, db::Bind{0}, read_n);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 12u);
  // A count query without a row gives 0 and no error; the -1 would show a failure.
  EXPECT_EQ(db::count(pool->acquire(), "count", "SELECT n FROM t WHERE id = ?", db::Bind{"zz"}).value_or(-1), 0);
  // A page's count and its rows each keep their own words.
  auto p = db::page(pool->acquire(), {"count things", {"query things", "scan thing"}}, "SELECT COUNT(*) FROM nowhere",
                    "SELECT id FROM t LIMIT ? OFFSET ?", db::Bind{}, 5, 0, read_id);
  EXPECT_EQ(error_of(p), "count things: no such table: nowhere");
}

TEST_F(QueryTest, AConnectionThatCannotBeBorrowedFailsInThePrepareWord) {
  CancellationToken cancelled;
  // Cancelled before the borrow, so acquire itself fails and the statement is never run.
  cancelled.cancel();
  EXPECT_EQ(error_of(db::one(pool->acquire(cancelled), "get thing", "SELECT n FROM t WHERE id = ?", db::Bind{"a01"},
                             read_n, ErrThingNotFound)),
            "get thing: context canceled");
  pool->close();
  EXPECT_EQ(error_of(db::exec_row(pool->acquire(), "delete thing", "DELETE FROM t WHERE id = ?", db::Bind{"a01"},
                                  ErrThingNotFound)),
            "delete thing: sql: database is closed");
  // With an empty word the error has no prefix.
  EXPECT_EQ(error_of(db::exec(pool->acquire(), "", "DELETE FROM t", db::Bind{})), "sql: database is closed");
}

TEST_F(QueryTest, ALeaseUnderATokenIsInterruptedAndGoesBackWithoutIt) {
  // Enough steps for SQLite to ask the token several times.
  const char* slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 200000) SELECT COUNT(*) FROM c";
  CancellationToken ctx;
  // Borrowed before the cancel, so that acquire succeeds and the running statement is what gets
  // interrupted.
  auto lease = pool->acquire(ctx);
  ASSERT_TRUE(lease.has_value());
  // Kept to prove below that the second lease has the same connection; with another one, the last
  // check would say nothing about the old token.
  sqlite3* raw = (*lease)->raw();
  ctx.cancel();
  EXPECT_EQ(error_of(db::count(**lease, "count", slow, db::Bind{})), "count: interrupted");
  // The connection has to go back before the next acquire, or the pool could not hand it out
  // again.
  lease->reset();

  // The same connection, borrowed again without a token, runs to the end.
  auto again = pool->acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->raw(), raw);
  EXPECT_EQ(db::count(**again, "count", slow, db::Bind{}).value_or(-1), 200000);
}
