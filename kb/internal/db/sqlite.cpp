#include "internal/db/sqlite.hpp"

#include <dlfcn.h>

#include <mutex>

#include "velmora/common/files.hpp"

namespace velmora::kb::db {

Error Stmt::error() const { return Error(sqlite3_errmsg(db_)); }

int Stmt::param(const std::string& name) const { return sqlite3_bind_parameter_index(s_.get(), name.c_str()); }

Stmt& Stmt::bind(int i, std::string_view v) {
  int rc = sqlite3_bind_text(s_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_.get(), i, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind(int i, double v) {
  int rc = sqlite3_bind_double(s_.get(), i, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind_blob(int i, const void* data, size_t n) {
  int rc = sqlite3_bind_blob64(s_.get(), i, data, n, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}
Stmt& Stmt::bind_null(int i) {
  int rc = sqlite3_bind_null(s_.get(), i);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return fail(std::string(sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(s_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

Result<std::int64_t> Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status Stmt::reset() {
  sqlite3_reset(s_.get());
  sqlite3_clear_bindings(s_.get());
  bind_rc_ = SQLITE_OK;
  return {};
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(s_.get(), col) == SQLITE_NULL; }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_.get(), col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(s_.get(), col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(s_.get(), col); }
double Stmt::real(int col) const { return sqlite3_column_double(s_.get(), col); }

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_.get(), col);
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_.get(), col)));
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(errmsg());
  }
  return Stmt(db_.get(), s);
}

Status Conn::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_.get(), s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : errmsg();
    sqlite3_free(err);
    return fail(text);
  }
  return {};
}

std::string Conn::errmsg() const { return db_ ? sqlite3_errmsg(db_.get()) : "database closed"; }

Status register_vec_extension() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    std::string path = executable_dir() + "/vec0.so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      result = fail("load sqlite-vec " + path + ": " + (e ? e : "unknown error"));
      return;
    }
    void* init = ::dlsym(h, "sqlite3_vec_init");
    if (!init) {
      result = fail("load sqlite-vec: entry point sqlite3_vec_init not found");
      return;
    }
    if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)) != SQLITE_OK) {
      result = fail("load sqlite-vec: registration failed");
    }
  });
  return result;
}

}  // namespace velmora::kb::db
