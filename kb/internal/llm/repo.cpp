/*
 * Stores LLM configurations in the llm_configs table, with keys and credential-bearing proxy URLs
 * encrypted. A write completes and checks the configuration, seals its secrets, and only then
 * acquires a connection and runs one transaction that switches the active row. A read goes the
 * other way in two stages: scanRow copies the columns into a StoredRow, and openRow decrypts the
 * secrets from it later. The column list in kSelect and the indexes in scanRow form one contract,
 * so a change to either needs the other changed too.
 */
#include "internal/llm/repo.hpp"

#include <fmt/format.h>

#include <variant>

#include "internal/db/query.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/text.hpp"
#include "pkg/cryptic/cryptic.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::llm {

namespace {

// Reads fall back to the chat columns where older rows hold no value.
constexpr const char* kSelect =
    "SELECT id, provider, api_key, api_key_salt, api_key_nonce, COALESCE(base_url, ''), model,"
    " COALESCE(embed_provider, provider), COALESCE(embed_api_key, api_key),"
    " CASE WHEN embed_api_key IS NULL THEN api_key_salt ELSE embed_api_key_salt END,"
    " CASE WHEN embed_api_key IS NULL THEN api_key_nonce ELSE embed_api_key_nonce END,"
    " COALESCE(embed_base_url, base_url, ''), COALESCE(embed_model, ''), embed_dim,"
    " COALESCE(NULLIF(image_provider, ''), provider), COALESCE(NULLIF(image_api_key, ''), api_key),"
    " COALESCE(NULLIF(image_api_key_salt, ''), api_key_salt), COALESCE(NULLIF(image_api_key_nonce, ''), api_key_nonce),"
    " COALESCE(NULLIF(image_base_url, ''), base_url, ''), COALESCE(image_model, ''), COALESCE(proxy, ''),"
    " max_context, active, created_at FROM llm_configs";
// The active column holds 1 or 0, so descending order puts the active row first; among rows with
// the same flag the newest leads. Latest relies on this with LIMIT 1, and List shows its rows in
// the same order.
constexpr const char* kOrder = " ORDER BY active DESC, created_at DESC";

// A sealed key as stored: ciphertext, salt and nonce.
struct StoredKey {
  // The three texts belong together: a key opens only with the salt and nonce it was sealed with,
  // which is why kSelect falls back for them as a group.
  std::string ciphertext, salt, nonce;
};

// An empty ciphertext stands for "no key" and gives an empty string without decrypting, the
// counterpart of what seal does with an empty key. The name in `what` goes only into the error
// text.
Result<std::string> open_key(const StoredKey& k, const char* what) {
  if (k.ciphertext.empty()) return std::string();
  auto plain = cryptic::Decrypt(k.ciphertext, k.salt, k.nonce);
  if (!plain) return fail(plain.error().wrap(std::string("decrypt ") + what));
  return std::move(*plain);
}

// A proxy URL that carries credentials is stored sealed, as
// "sealed:<ciphertext>:<salt>:<nonce>"; one without is stored as given, and
// rows written as plain text stay readable.
constexpr std::string_view kSealedProxy = "sealed:";

// Sealing is decided by HasUserInfo alone, so a proxy without credentials stays readable in the
// table. The three parts are joined with ':' in the order that open_proxy takes them apart.
Result<std::string> store_proxy(const std::string& proxy) {
  if (!HasUserInfo(proxy)) return proxy;
  auto s = cryptic::Encrypt(proxy);
  if (!s) return fail(s.error().wrap("encrypt proxy"));
  return std::string(kSealedProxy) + s->ciphertext + ":" + s->salt + ":" + s->nonce;
}

// Text without the prefix is returned as it stands, which covers proxies stored without
// credentials as well as an empty column.
Result<std::string> open_proxy(const std::string& stored) {
  if (!stored.starts_with(kSealedProxy)) return stored;
  std::string_view rest(stored);
  rest.remove_prefix(kSealedProxy.size());
  auto c1 = rest.find(':');
  // A missing first colon is carried over into c2, so one test catches both. For "C:S:N" the
  // colons are at 1 and 3, which gives "C", "S" and "N"; the split therefore needs a ciphertext
  // and a salt free of ':'.
  auto c2 = c1 == std::string_view::npos ? c1 : rest.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return fail("decrypt proxy: malformed sealed text");
  auto plain = cryptic::Decrypt(rest.substr(0, c1), rest.substr(c1 + 1, c2 - c1 - 1), rest.substr(c2 + 1));
  if (!plain) return fail(plain.error().wrap("decrypt proxy"));
  return std::move(*plain);
}

// A row as read: the configuration without its secrets, and the sealed
// texts. Opening them derives a key each, which happens after the pooled
// connection has gone back.
struct StoredRow {
  // Its proxy and key fields stay unset until openRow fills them.
  Config config;
  StoredKey chat, embed, image;
  std::string proxy;
};

// Reads columns by position: index 0 is id and index 23 is created_at, in the order of kSelect. A
// column inserted in the middle of the query shifts each index after it.
StoredRow scanRow(const db::Stmt& s) {
  StoredRow r;
  Config& c = r.config;
  c.id = s.text(0);
  c.provider = s.text(1);
  r.chat = {s.text(2), s.text(3), s.text(4)};
  c.base_url = s.text(5);
  c.model = s.text(6);
  c.embed_provider = s.text(7);
  r.embed = {s.text(8), s.text(9), s.text(10)};
  c.embed_base_url = s.text(11);
  c.embed_model = s.text(12);
  c.embed_dim = s.integer(13);
  c.image_provider = s.text(14);
  r.image = {s.text(15), s.text(16), s.text(17)};
  c.image_base_url = s.text(18);
  c.image_model = s.text(19);
  r.proxy = s.text(20);
  c.max_context = s.integer(21);
  c.active = s.integer(22) != 0;
  c.created_at = parse_time(s.text(23));
  return r;
}

// Takes the row by value so that the configuration can be moved out of it. The first secret that
// can't be opened fails the whole row, so a caller never gets a configuration with some keys
// missing.
Result<Config> openRow(StoredRow r) {
  Config c = std::move(r.config);
  auto proxy = open_proxy(r.proxy);
  if (!proxy) return fail(proxy.error());
  c.proxy = std::move(*proxy);
  auto k = open_key(r.chat, "api_key");
  if (!k) return fail(k.error());
  c.api_key = std::move(*k);
  k = open_key(r.embed, "embed api_key");
  if (!k) return fail(k.error());
  c.embed_api_key = std::move(*k);
  k = open_key(r.image, "image api_key");
  if (!k) return fail(k.error());
  c.image_api_key = std::move(*k);
  return c;
}

// An empty key, as the mock provider may have, becomes an empty Sealed and is stored as empty
// texts; open_key turns these back into an empty key.
Result<cryptic::Sealed> seal(const std::string& key, const char* what) {
  if (key.empty()) return cryptic::Sealed{};
  auto s = cryptic::Encrypt(key);
  if (!s) return fail(s.error().wrap(std::string("encrypt ") + what));
  return std::move(*s);
}

// One row of the query, read on a pooled connection that goes back before
// any key is opened.
template <class B>
Result<Config> query_one(db::Pool& pool, const std::string& where, const B& bind) {
  // The `where` text is placed directly behind the table name and so must be empty or begin with a
  // space.
  auto row = db::one(pool.acquire(), "scan llm config", std::string(kSelect) + where + kOrder + " LIMIT 1", bind,
                     scanRow, ErrLLMConfigNotFound);
  if (!row) return fail(row.error());
  return openRow(std::move(*row));
}

}  // namespace

// The order of the steps matters: the embedding and image fields inherit from the chat fields
// before their own keys are checked, so a key is only missed when neither place has one.
Result<Config> Repo::Create(Config c) {
  if (c.provider.empty() || c.model.empty()) return fail("provider and model are required");
  if (c.api_key.empty() && c.provider != kMockProvider) return fail("api_key is required");
  if (c.embed_provider.empty()) c.embed_provider = c.provider;
  if (c.embed_api_key.empty()) c.embed_api_key = c.api_key;
  if (c.embed_base_url.empty()) c.embed_base_url = c.base_url;
  if (c.embed_model.empty()) return fail("embed_model is required");
  // Still needed after the chat check: a mock chat provider may come without a key, and a real
  // embedding provider beside it would then inherit an empty one.
  if (c.embed_api_key.empty() && c.embed_provider != kMockProvider) return fail("embed api_key is required");
  if (c.image_provider.empty()) c.image_provider = c.provider;
  if (c.image_api_key.empty()) c.image_api_key = c.api_key;
  if (c.image_base_url.empty()) c.image_base_url = c.base_url;
  // Images are optional, so a missing key counts only once an image model is named.
  if (!c.image_model.empty() && c.image_api_key.empty() && c.image_provider != kMockProvider)
    return fail("image api_key is required");
  // Zero and negative dimensions mean "use the default", while one above the maximum is an error
  // and is not cut down.
  if (c.embed_dim < 1) c.embed_dim = kDefaultEmbedDim;
  if (c.embed_dim > kMaxEmbedDim) return fail(fmt::format("embed_dim is too large: {}", c.embed_dim));
  if (c.max_context < 1) c.max_context = kDefaultMaxContext;
  if (!c.proxy.empty()) {
    // The client is built only to learn whether the proxy is acceptable and is dropped at once.
    // The trimmed text is what gets stored and returned.
    if (auto h = NewHTTPClient(c.proxy); !h) return fail(h.error().wrap("invalid proxy"));
    c.proxy = trim_space(c.proxy);
  }
  // Encryption runs before a connection is acquired, so the pool isn't held up by it and a failure
  // here leaves the table untouched.
  auto chat = seal(c.api_key, "api_key");
  if (!chat) return fail(chat.error());
  auto embed = seal(c.embed_api_key, "embed api_key");
  if (!embed) return fail(embed.error());
  auto image = seal(c.image_api_key, "image api_key");
  if (!image) return fail(image.error());
  auto stored_proxy = store_proxy(c.proxy);
  if (!stored_proxy) return fail(stored_proxy.error());

  c.id = "llm_" + uuid_v4();
  c.created_at = Timestamp::now();
  c.active = true;

  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("begin llm config tx"));
  auto st = db::in_transaction(
      **conn,
      [&](db::Conn& cn) -> Status {
        // Clears the flag on the old rows before the insert, in the same transaction, so that the
        // new row is the one left active.
        if (auto r = db::exec(cn, "deactivate llm configs", "UPDATE llm_configs SET active = 0", db::Bind{}); !r)
          return fail(r.error());
        // Each value beside its column: the statement is made from this table.
        const std::vector<std::pair<const char*, std::variant<std::string, std::int64_t>>> columns = {
            {"id", c.id},
            {"provider", c.provider},
            {"api_key", chat->ciphertext},
            {"api_key_salt", chat->salt},
            {"api_key_nonce", chat->nonce},
            {"base_url", c.base_url},
            {"model", c.model},
            {"embed_model", c.embed_model},
            {"embed_dim", c.embed_dim},
            {"max_context", c.max_context},
            {"created_at", format_db_time(c.created_at)},
            {"embed_provider", c.embed_provider},
            {"embed_api_key", embed->ciphertext},
            {"embed_api_key_salt", embed->salt},
            {"embed_api_key_nonce", embed->nonce},
            {"embed_base_url", c.embed_base_url},
            {"active", std::int64_t{1}},
            {"image_provider", c.image_provider},
            {"image_api_key", image->ciphertext},
            {"image_api_key_salt", image->salt},
            {"image_api_key_nonce", image->nonce},
            {"image_base_url", c.image_base_url},
            {"image_model", c.image_model},
            {"proxy", *stored_proxy},
        };
        // Builds both lists in one pass, for example "id, provider" and ":id, :provider", so a
        // name and its placeholder can't drift apart.
        std::string names, params;
        for (const auto& [name, value] : columns) {
          names += (names.empty() ? "" : ", ") + std::string(name);
          params += (params.empty() ? ":" : ", :") + std::string(name);
        }
        auto r = db::exec(cn, "insert llm config", "INSERT INTO llm_configs (" + names + ") VALUES (" + params + ")",
                          [&](db::Stmt& s) {
                            for (const auto& [name, value] : columns) {
                              // Looks up the placeholder's index by name, and std::visit then
                              // picks the text or integer overload of bind for the value.
                              int at = s.param(std::string(":") + name);
                              std::visit([&](const auto& v) { s.bind(at, v); }, value);
                            }
                          });
        if (!r) return fail(r.error());
        return {};
      },
      {"begin llm config tx", "commit llm config tx"});
  if (!st) return fail(st.error());
  // The caller gets the completed configuration with its keys in plain text, without a second
  // read.
  return c;
}

Result<Config> Repo::Get(const std::string& id) { return query_one(*pool_, " WHERE id = ?", db::Bind{id}); }

// With no active row, the first one in kOrder is the newest.
Result<Config> Repo::Latest() { return query_one(*pool_, "", db::Bind{}); }

// Rows are collected first and opened afterwards. One row whose secrets don't open fails the whole
// list.
Result<std::vector<Config>> Repo::List() {
  auto rows = db::all(pool_->acquire(), {"query llm configs", "scan llm config"}, std::string(kSelect) + kOrder,
                      db::Bind{}, scanRow);
  if (!rows) return fail(rows.error());
  std::vector<Config> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto c = openRow(std::move(r));
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Moves the active flag in two updates within one transaction. When no row has this id, the second
// update answers ErrLLMConfigNotFound, and that failure is what the transaction's function
// returns.
Status Repo::Activate(const std::string& id) {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("begin activate llm tx"));
  return db::in_transaction(
      **conn,
      [&](db::Conn& cn) -> Status {
        if (auto r = db::exec(cn, "deactivate llm configs", "UPDATE llm_configs SET active = 0", db::Bind{}); !r)
          return fail(r.error());
        return db::exec_row(cn, "activate llm config", "UPDATE llm_configs SET active = 1 WHERE id = ?", db::Bind{id},
                            ErrLLMConfigNotFound);
      },
      {"begin activate llm tx", "commit activate llm tx"});
}

// Removing the active row passes the flag to no other; Latest then answers with the newest one
// left.
Status Repo::Delete(const std::string& id) {
  return db::exec_row(pool_->acquire(), "delete llm config", "DELETE FROM llm_configs WHERE id = ?", db::Bind{id},
                      ErrLLMConfigNotFound);
}

}  // namespace velmora::kb::llm
