#include "internal/llm/config_cache.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "velmora/common/digest.hpp"

namespace velmora::kb::llm {

namespace {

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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::string> ConfigCache::fingerprint() {
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare("SELECT * FROM llm_configs ORDER BY id");
  if (!st) return fail(st.error());
  std::string all;
  const int cols = sqlite3_column_count(st->raw());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    for (int i = 0; i < cols; ++i) {
      std::string v = st->is_null(i) ? std::string("\x01") : st->text(i);
      all += std::to_string(v.size());
      all += ':';
      all += v;
    }
    all += '\n';
  }
  return sha256_hex(all);
}

Result<Config> ConfigCache::Latest() {
  // Read before the configuration itself: a change made in between then
  // shows as a new fingerprint at the next call.
  auto fp = fingerprint();
  if (!fp) return repo_.Latest();
  {
    std::lock_guard lock(mu_);
    if (sealed_ && fingerprint_ == *fp) {
      if (auto open = sealed_->open()) {
        if (auto c = from_text(open->view())) return std::move(*c);
      }
      sealed_.reset();  // guarded memory was purged
    }
  }
  auto cfg = repo_.Latest();
  if (!cfg) return cfg;
  std::string text = to_text(*cfg);
  auto sealed = cryptic::Enclave::seal(text);
  wipe(text);
  std::lock_guard lock(mu_);
  if (sealed) {
    sealed_ = std::move(*sealed);
    fingerprint_ = *fp;
  } else {
    sealed_.reset();
  }
  return cfg;
}

}  // namespace velmora::kb::llm
