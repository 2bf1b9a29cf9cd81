/*
 * Wraps SQLite handles so that failures come back as values. A statement is prepared on a
 * connection, bound, then stepped; the binders chain and only remember their first error, which
 * step reports. The column readers apply to the row of the latest successful step. Separately, the
 * embedded sqlite-vec library is loaded from memory and registered once per process, which takes
 * effect for connections opened afterwards.
 */
#include "internal/db/sqlite.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace velmora::kb::db {

// The message belongs to the connection, not the statement, so it must be read before another call
// on that connection replaces it.
Error Stmt::error() const { return Error(sqlite3_errmsg(db_)); }

int Stmt::param(const std::string& name) const { return sqlite3_bind_parameter_index(s_.get(), name.c_str()); }

// SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call. A view whose data()
// is null binds NULL, not an empty text.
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
  // A statement with a failed binding never runs. The text comes from the saved code because the
  // connection's own message may have changed since.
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
  // SQLite counts the connection's latest INSERT, UPDATE or DELETE, so after any other kind of
  // statement this is an earlier one's number.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// The code from sqlite3_reset is ignored because it only repeats the last step's failure. Bindings
// survive a reset, so they are cleared separately, along with the remembered bind error.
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
  // The byte count is asked for after the text conversion, so it is the UTF-8 length, and embedded
  // NUL bytes are kept.
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(s_.get(), col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  // The type is checked first, since it is undefined once reading the text has converted the
  // value.
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(s_.get(), col); }
double Stmt::real(int col) const { return sqlite3_column_double(s_.get(), col); }

std::string Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_.get(), col);
  // SQLite gives a null pointer for a zero-length blob too, so it reads the same as NULL.
  if (!p) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_.get(), col)));
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // With no tail pointer passed, only the first statement in sql is compiled and the rest goes
  // unnoticed.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return fail(errmsg());
  }
  return Stmt(db_.get(), s);
}

Status Conn::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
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

namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes `data` to a sealed anonymous memory file and loads it from there, so
// that no file on disk (nor the current directory) can stand in for it.
Result<void*> dlopen_from_memory(const char* name, std::string_view data) {
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail("memfd_create: " + errno_text());
  // Closes the descriptor on every return, also after success: the loaded library stays mapped
  // without it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A write may take only part of the data, so the loop goes on from done and retries when a
  // signal interrupts it.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write memory file: " + errno_text());
    done += static_cast<std::size_t>(n);
  }
  // Sealing comes after the last write and before the load, so the bytes cannot change once they
  // are mapped.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail("seal memory file: " + errno_text());
  // This path resolves only while fd is open, which closer ensures until the function returns.
  std::string path = fmt::format("/proc/self/fd/{}", fd);
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    return fail(e ? e : "unknown error");
  }
  return h;
}

Status load_vec_extension() {
  auto files = embedded_vec_extension_files();
  if (files.size() != 1 || files[0].data.empty()) return fail("load sqlite-vec: not built into this program");
  auto h = dlopen_from_memory(std::string(files[0].name).c_str(), files[0].data);
  if (!h) return fail(h.error().wrap("load sqlite-vec"));
  void* init = ::dlsym(*h, "sqlite3_vec_init");
  if (!init) return fail("load sqlite-vec: entry point sqlite3_vec_init not found");
  // SQLite keeps the init pointer and calls it for each new connection, so the library handle is
  // deliberately never closed.
  if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)) != SQLITE_OK)
    return fail("load sqlite-vec: registration failed");
  return {};
}

}  // namespace

Status register_vec_extension() {
  // A failure is kept as well: later calls return the same result without trying again, and
  // concurrent first callers wait for it.
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] { result = load_vec_extension(); });
  return result;
}

}  // namespace velmora::kb::db
