#pragma once
// A thin layer over SQLite: connections, prepared statements, errors as values.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/error.hpp"

namespace velmora::kb::db {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s, &sqlite3_finalize) {}

  // The index of a named parameter (":name"); 0 when the statement has none.
  int param(const std::string& name) const;
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, double v);
  Stmt& bind_blob(int i, const void* data, size_t n);
  Stmt& bind_null(int i);
  Stmt& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : bind_null(i);
  }

  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  // Runs to completion; returns the number of rows changed.
  Result<std::int64_t> exec();
  Status reset();

  bool is_null(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  std::optional<std::string> opt_text(int col) const;
  std::int64_t integer(int col) const;
  double real(int col) const;
  std::string blob(int col) const;
  sqlite3_stmt* raw() const { return s_.get(); }

 private:
  Error error() const;
  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s_{nullptr, &sqlite3_finalize};
  int bind_rc_ = SQLITE_OK;
};

class Conn {
 public:
  Conn() = default;
  explicit Conn(sqlite3* db) : db_(db, &sqlite3_close_v2) {}

  Result<Stmt> prepare(std::string_view sql);
  // Runs one or more statements without results.
  Status exec(std::string_view sql);
  sqlite3* raw() const { return db_.get(); }
  std::string errmsg() const;

 private:
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db_{nullptr, &sqlite3_close_v2};
};

// A file compiled into the program (generated sources, cmake/embed_files.cmake).
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// The pinned sqlite-vec extension as built into the program.
std::span<const EmbeddedFile> embedded_vec_extension_files();

// Registers the built-in sqlite-vec extension as an automatic extension: it is
// loaded from an anonymous memory file, never from a file on disk. Done once
// per process.
Status register_vec_extension();

}  // namespace velmora::kb::db
