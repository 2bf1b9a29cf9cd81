/*
 * Checks that opening a database file creates its schema, keeps stored data and repairs rows, and
 * that a failing migration stops the run. Tests of a later start let the first pool go, by leaving
 * a block or by a reset, and open the same path again. The helpers scalar, text and exec each
 * acquire a connection for one statement, so a test can mix them freely while its pool is open.
 */
#include "internal/db/migrate.hpp"

#include <gtest/gtest.h>

#include "internal/db/db.hpp"
#include "support/temp_home.hpp"

using namespace velmora::kb;
using velmora::test::TempHome;

namespace {

// Reads the first column of the first row. A failed prepare or a missing row is recorded as a test
// failure, but the calling test goes on.
std::int64_t scalar(db::Pool& pool, const std::string& sql) {
  auto c = pool.acquire();
  auto st = (*c)->prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().text());
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return st->integer(0);
}

std::string text(db::Pool& pool, const std::string& sql) {
  auto c = pool.acquire();
  auto st = (*c)->prepare(sql);
  if (!st || !st->step().value_or(false)) return "<none>";
  return st->text(0);
}

// ASSERT_TRUE returns from this helper alone, so the calling test continues after a failed
// statement.
void exec(db::Pool& pool, const std::string& sql) {
  auto c = pool.acquire();
  auto r = (*c)->exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
}

class MigrationsTest : public ::testing::Test {
 protected:
  TempHome home;
  std::string path = home.path() + "/kb.db";
  // A failed open gives a null pointer, which callers must check before they use the pool.
  std::shared_ptr<db::Pool> open() {
    auto p = db::Open(path);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
    return p ? *p : nullptr;
  }
};

}  // namespace

TEST(SplitSQL, DropsCommentLinesAndCutsAtSemicolons) {
  auto parts = db::splitSQLStatements(
      "-- head\nCREATE TABLE a(x);\n  -- indented comment\nINSERT INTO a VALUES (1); -- tail\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "CREATE TABLE a(x)");
  // The indented comment went together with its line feed. The one left here ended the CREATE
  // TABLE line, after the semicolon.
  EXPECT_EQ(parts[1], "\nINSERT INTO a VALUES (1)");
  // A comment that follows code on its line is not dropped.
  EXPECT_EQ(parts[2], " -- tail\n\n");  // the empty text after the last line feed is a line too
  // No trailing line feed: the last line is still a line.
  EXPECT_EQ(db::splitSQLStatements("SELECT 1").at(0), "SELECT 1\n");
}

TEST(SplitSQL, IgnorableErrors) {
  // Errors are told apart by their text. These two say that the column or table is there already,
  // which a repeated migration may meet; a missing table is a real failure.
  EXPECT_TRUE(db::isIgnorableMigrationError(Error("Duplicate column name: tags")));
  EXPECT_TRUE(db::isIgnorableMigrationError(Error("table x already exists")));
  EXPECT_FALSE(db::isIgnorableMigrationError(Error("no such table: x")));
  EXPECT_EQ(db::firstLine("a\nb"), "a");
}

TEST_F(MigrationsTest, FirstStartCreatesSchemaAndSecondChangesNothing) {
  {
    auto pool = open();
    ASSERT_TRUE(pool);
    for (const char* table : {"knowledge_bases", "articles", "article_chunks", "llm_configs", "prompt_templates",
                              "generations", "feeds", "vec_chunks"}) {
      EXPECT_EQ(scalar(*pool, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), 1)
          << table;
    }
    // A migration that adds a column to one of these tables has to raise its count, here and in
    // the check after the second start.
    EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM pragma_table_info('llm_configs')"), 24);
    EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM pragma_table_info('articles')"), 15);
    EXPECT_EQ(text(*pool, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(*pool, "PRAGMA foreign_keys"), 1);
    // This row shows whether the second start keeps stored data.
    exec(*pool, "INSERT INTO knowledge_bases (id, name) VALUES ('kb_1', 'one')");
  }
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM knowledge_bases"), 1);
  EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM pragma_table_info('llm_configs')"), 24);
}

TEST_F(MigrationsTest, BackfillAndActivationRepairRowsAtEveryStart) {
  {
    auto pool = open();
    ASSERT_TRUE(pool);
    // A row as written before the split: no embedding settings, not active.
    exec(*pool,
         "INSERT INTO llm_configs (id, provider, api_key, api_key_salt, api_key_nonce, base_url, model, created_at)"
         " VALUES ('llm_old', 'openai', 'c1', 's1', 'n1', 'http://x', 'm', '2025-01-01 00:00:00')");
    // This row has embedding settings of its own, which the backfill must leave alone.
    exec(*pool,
         "INSERT INTO llm_configs (id, provider, api_key, model, created_at, embed_provider, embed_api_key, "
         "embed_base_url)"
         " VALUES ('llm_new', 'mock', 'c2', 'm', '2025-06-01 00:00:00', 'mock', 'e2', 'http://e')");
    // With no row active, the next start has to choose one. It takes llm_new, the row with the
    // later created_at.
    exec(*pool, "UPDATE llm_configs SET active = 0");
  }
  auto pool = open();
  ASSERT_TRUE(pool);
  EXPECT_EQ(text(*pool,
                 "SELECT embed_provider || '|' || embed_api_key || '|' || embed_api_key_salt || '|' ||"
                 " embed_api_key_nonce || '|' || embed_base_url FROM llm_configs WHERE id = 'llm_old'"),
            "openai|c1|s1|n1|http://x");
  EXPECT_EQ(text(*pool, "SELECT embed_api_key FROM llm_configs WHERE id = 'llm_new'"), "e2");
  EXPECT_EQ(text(*pool, "SELECT id FROM llm_configs WHERE active = 1"), "llm_new");
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM llm_configs WHERE active = 1"), 1);

  exec(*pool, "DELETE FROM llm_configs WHERE id = 'llm_new'");
  // Without the reset, open() would run while the old pool still held the file, since the
  // assignment comes after the call.
  pool.reset();
  pool = open();
  EXPECT_EQ(text(*pool, "SELECT id FROM llm_configs WHERE active = 1"), "llm_old");
}

TEST_F(MigrationsTest, RecreatedVectorTableKeepsItsDimension) {
  {
    auto pool = open();
    ASSERT_TRUE(pool);
    exec(*pool, "DROP TABLE vec_chunks");
    // The next start must accept this table as it is. The stored CREATE text, read below, shows
    // the dimension it was declared with.
    exec(*pool, "CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id TEXT PRIMARY KEY, embedding float[1024])");
  }
  auto pool = open();
  ASSERT_TRUE(pool);
  EXPECT_NE(text(*pool, "SELECT sql FROM sqlite_master WHERE name = 'vec_chunks'").find("float[1024]"),
            std::string::npos);
}

TEST_F(MigrationsTest, ForeignKeysRefuseDeletingAReferencedBase) {
  auto pool = open();
  ASSERT_TRUE(pool);
  exec(*pool, "INSERT INTO knowledge_bases (id, name) VALUES ('kb_1', 'one')");
  exec(*pool, "INSERT INTO feeds (id, knowledge_base_id, url) VALUES ('feed_1', 'kb_1', 'http://f')");
  // The exec helper asserts success, so the statement expected to fail runs on the connection
  // directly.
  auto c = pool->acquire();
  auto r = (*c)->exec("DELETE FROM knowledge_bases WHERE id = 'kb_1'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint failed");
}

TEST_F(MigrationsTest, FailingStatementNamesFileAndFirstLine) {
  auto pool = open();
  ASSERT_TRUE(pool);
  // The second file fails, so the third must not run. Its comment line is dropped before the first
  // line is taken, which is why the error quotes "INSERT INTO missing" and not "-- note".
  const db::EmbeddedFile files[] = {{"001_ok.sql", "CREATE TABLE IF NOT EXISTS t(x);"},
                                    {"002_bad.sql", "-- note\nINSERT INTO missing\nVALUES (1);"},
                                    {"003_never.sql", "CREATE TABLE never(x);"},
                                    {"README.txt", "not sql"}};
  auto r = db::applyMigrations(*pool, files);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "exec 002_bad.sql: stmt \"INSERT INTO missing\": no such table: missing");
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'never'"), 0);
}

TEST_F(MigrationsTest, NotADatabaseFailsAtPing) {
  // SQLite looks at a file's header on first access and not when it opens it, so the wrong content
  // is noticed by the ping.
  velmora::test::write_text(path, std::string(4096, 'x'));
  auto p = db::Open(path);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text().rfind("ping sqlite: ", 0), 0u) << p.error().text();
  // The file is left as it was.
  EXPECT_EQ(velmora::test::read_text(path), std::string(4096, 'x'));
}
