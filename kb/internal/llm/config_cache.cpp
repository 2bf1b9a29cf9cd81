/*
 * Keeps the newest configuration sealed in memory and decides on each call whether that copy still
 * holds. The test has two stages: SQLite's data version, then a digest of all stored rows if the
 * version moved or is unknown. Only when both fail to confirm the copy is the repository read
 * again, the result sealed and the state number raised. The public calls take the lock, and the
 * private helpers rely on it.
 */
#include "internal/llm/config_cache.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "velmora/common/digest.hpp"

namespace velmora::kb::llm {

namespace {

// Has to carry every field of Config under the names from_text reads; a field left out here would
// be lost on a cached read.
std::string to_text(const Config& c) {
  nlohmann::json j{{"id", c.id},
                   {"provider", c.provider},
                   {"api_key", c.api_key},
                   {"base_url", c.base_url},
                   {"model", c.model},
                   {"embed_provider", c.embed_provider},
                   {"embed_api_key", c.embed_api_key},
                   {"embed_base_url", c.embed_base_url},
                   {"embed_model", c.embed_model},
                   {"embed_dim", c.embed_dim},
                   {"image_provider", c.image_provider},
                   {"image_api_key", c.image_api_key},
                   {"image_base_url", c.image_base_url},
                   {"image_model", c.image_model},
                   {"proxy", c.proxy},
                   {"max_context", c.max_context},
                   {"active", c.active},
                   {"created_s", c.created_at.unix_seconds},
                   {"created_ns", c.created_at.nanos}};
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: a missing key or a wrong type throws inside the try block and gives nullopt, so
// no half-filled configuration gets out.
std::optional<Config> from_text(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    Config c;
    c.id = j.at("id");
    c.provider = j.at("provider");
    c.api_key = j.at("api_key");
    c.base_url = j.at("base_url");
    c.model = j.at("model");
    c.embed_provider = j.at("embed_provider");
    c.embed_api_key = j.at("embed_api_key");
    c.embed_base_url = j.at("embed_base_url");
    c.embed_model = j.at("embed_model");
    c.embed_dim = j.at("embed_dim");
    c.image_provider = j.at("image_provider");
    c.image_api_key = j.at("image_api_key");
    c.image_base_url = j.at("image_base_url");
    c.image_model = j.at("image_model");
    c.proxy = j.at("proxy");
    c.max_context = j.at("max_context");
    c.active = j.at("active");
    c.created_at.unix_seconds = j.at("created_s");
    c.created_at.nanos = j.at("created_ns");
    return c;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Zeroes before clear(), which only resets the length and leaves the bytes in memory.
// sodium_memzero is not optimised away as a plain memset could be.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// The fixed order makes equal rows give equal digests, and the star brings later columns into the
// check.
constexpr const char* kRows = "SELECT * FROM llm_configs ORDER BY id";

// The digest of every row the statement gives, each value with its length.
Result<std::string> digest(db::Stmt& st) {
  std::string all;
  const int cols = sqlite3_column_count(st.raw());
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    for (int i = 0; i < cols; ++i) {
      // The lengths keep value borders apart: "ab","c" gives "2:ab1:c" and "a","bc" gives
      // "1:a2:bc". The marker byte keeps NULL ("1:" and the byte) distinct from an empty string
      // ("0:").
      std::string v = st.is_null(i) ? std::string("\x01") : st.text(i);
      all += std::to_string(v.size());
      all += ':';
      all += v;
    }
    all += '\n';
  }
  return sha256_hex(all);
}

}  // namespace

// The watching connection: opened on the pool's file beside the pool, used
// under the cache's lock only, its statements reset after each use so that
// no read transaction stays open between calls.
struct ConfigCache::Watch {
  // Declared before the statements so that it is destroyed after them.
  db::Conn conn;
  db::Stmt version;
  db::Stmt rows;

  static std::unique_ptr<Watch> Open(const db::Pool& pool) {
    auto conn = pool.open_beside();
    if (!conn) return nullptr;
    auto w = std::make_unique<Watch>();
    w->conn = std::move(*conn);
    auto v = w->conn.prepare("PRAGMA data_version");
    auto r = w->conn.prepare(kRows);
    if (!v || !r) return nullptr;
    w->version = std::move(*v);
    w->rows = std::move(*r);
    return w;
  }

  // Answers nullopt when the read fails, which sends refresh to the digest.
  std::optional<std::int64_t> data_version() {
    auto row = version.step();
    std::optional<std::int64_t> out;
    if (row && *row) out = version.integer(0);
    (void)version.reset();
    return out;
  }
};

ConfigCache::ConfigCache(Repo& repo, std::shared_ptr<db::Pool> pool) : repo_(repo), pool_(std::move(pool)) {
  if (pool_) watch_ = Watch::Open(*pool_);
}

// Defined here, where Watch is complete, as unique_ptr needs for deleting it.
ConfigCache::~ConfigCache() = default;

// Prefers the watching connection and its prepared statement; if there is none or its read fails,
// the rows are read through a pool connection.
Result<std::string> ConfigCache::fingerprint() {
  if (watch_) {
    auto fp = digest(watch_->rows);
    (void)watch_->rows.reset();
    if (fp) return fp;
  }
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(kRows);
  if (!st) return fail(st.error());
  return digest(*st);
}

Result<std::uint64_t> ConfigCache::refresh(std::optional<Config>* opened) {
  // The data version is read before the rows, and the rows before the
  // configuration itself: a change made in between shows at the next call.
  std::optional<std::int64_t> dv = watch_ ? watch_->data_version() : std::nullopt;
  // The cheap path: nothing was committed since the last confirmation, so no row is read.
  if (sealed_ && dv && data_version_ == dv) return version_;
  auto fp = fingerprint();
  // Something was committed, but not to these rows. With number 3 and a data version going from 7
  // to 8, the number stays 3 and 8 is stored, so the next call takes the cheap path again.
  if (fp && sealed_ && *fp == fingerprint_) {
    data_version_ = dv;
    return version_;
  }
  // Dropped before the read, so that a failing Latest() leaves no outdated copy to serve.
  sealed_.reset();
  data_version_.reset();
  auto cfg = repo_.Latest();
  if (!cfg) return fail(cfg.error());
  ++version_;
  // Without a digest there is nothing to compare with later, so nothing is sealed; the next call
  // reads the repository again and raises the number.
  if (fp) {
    std::string text = to_text(*cfg);
    auto sealed = cryptic::Enclave::seal(text);
    wipe(text);
    if (sealed) {
      sealed_ = std::move(*sealed);
      fingerprint_ = *fp;
      data_version_ = dv;
    }
  }
  if (opened) *opened = std::move(*cfg);
  return version_;
}

Result<std::uint64_t> ConfigCache::Version() {
  std::lock_guard lock(mu_);
  return refresh(nullptr);
}

Result<ConfigCache::Versioned> ConfigCache::LatestVersioned() {
  std::lock_guard lock(mu_);
  std::optional<Config> fresh;
  auto v = refresh(&fresh);
  if (!v) return fail(v.error());
  // A fresh read is used directly. Otherwise refresh has confirmed the sealed copy, so sealed_
  // holds a value below.
  if (fresh) return Versioned{std::move(*fresh), *v};
  if (auto open = sealed_->open()) {
    if (auto c = from_text(open->view())) return Versioned{std::move(*c), *v};
  }
  // Guarded memory was purged: every call reads the stored configuration.
  sealed_.reset();
  data_version_.reset();
  auto cfg = repo_.Latest();
  if (!cfg) return fail(cfg.error());
  // The number rises here too, so that callers rebuild what they derived from the lost copy.
  return Versioned{std::move(*cfg), ++version_};
}

Result<Config> ConfigCache::Latest() {
  auto v = LatestVersioned();
  if (!v) return fail(v.error());
  return std::move(v->config);
}

}  // namespace velmora::kb::llm
