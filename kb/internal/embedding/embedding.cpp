/*
 * Turns texts into float vectors, either computed locally from a SHA-256 digest or requested from
 * an embeddings endpoint over HTTP. New chooses between the two from the configuration and puts a
 * cache in front of the HTTP client only. The cache looks each text of a batch up by its digest,
 * sends those not found to the inner client in one call, then stores the results and puts them
 * back at their original positions. The cache map is the mutable state that calls share, and its
 * mutex is not held while the inner client works.
 */
#include "internal/embedding/embedding.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "internal/llm/errors.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/rest.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::kb::embedding {

namespace {

// Returns the 32 raw digest bytes, which may include zero bytes, not printable text; cacheKey
// turns them into hex.
std::string sha256(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof(d));
}

// The wave of the mock vectors, sin(i * 0.01) as a float: the same for every
// text, so computed once for the dimensions a configuration may have.
const std::vector<float>& wave() {
  // The initialisation of a function-local static is thread-safe, so concurrent first callers
  // share one finished table.
  static const std::vector<float> w = [] {
    std::vector<float> out(static_cast<std::size_t>(kMaxDim));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
    return out;
  }();
  return w;
}

class MockClient final : public Client {
 public:
  explicit MockClient(int dim) : dim_(dim) {}
  int Dim() const override { return dim_; }
  Result<Vector> Embed(const CancellationToken&, const std::string& text) override { return mockVector(text, dim_); }
  Result<std::vector<Vector>> EmbedBatch(const CancellationToken&, const std::vector<std::string>& texts) override {
    std::vector<Vector> out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.push_back(mockVector(t, dim_));
    return out;
  }

 private:
  int dim_;
};

class OpenAIClient final : public Client {
 public:
  OpenAIClient(llm::RestClient cli, std::string model, int dim, std::string provider)
      : cli_(std::move(cli)), model_(std::move(model)), dim_(dim), provider_(std::move(provider)) {}

  int Dim() const override { return dim_; }

  Result<Vector> Embed(const CancellationToken& ctx, const std::string& text) override {
    // A batch of one. EmbedBatch succeeds only with as many vectors as texts, so element 0 exists
    // here.
    auto r = EmbedBatch(ctx, {text});
    if (!r) return fail(r.error());
    return std::move((*r)[0]);
  }

  Result<std::vector<Vector>> EmbedBatch(const CancellationToken& ctx, const std::vector<std::string>& texts) override {
    if (texts.empty()) return std::vector<Vector>{};
    nlohmann::json body{{"model", model_}, {"input", texts}};
    auto res = cli_.PostJSON(ctx, "/embeddings", body);
    if (!res) return fail(llm::WrapProviderError(provider_, res.error()));
    auto data = res->find("data");
    // A reply without a "data" array counts as 0 items, which the next check refuses because texts
    // is not empty at this point.
    std::size_t got = data != res->end() && data->is_array() ? data->size() : 0;
    if (got != texts.size()) return fail(fmt::format("embedding count mismatch: got {} want {}", got, texts.size()));
    std::vector<Vector> out(texts.size());
    for (const auto& item : *data) {
      // Items may come in any order, since index says which text a vector belongs to. A missing or
      // non-integer index stays -1 and fails the range check, as does an item that is not an
      // object.
      std::int64_t index = -1;
      if (item.is_object() && item.contains("index") && item["index"].is_number_integer())
        index = item["index"].get<std::int64_t>();
      if (index < 0 || index >= static_cast<std::int64_t>(texts.size()))
        return fail(fmt::format("embedding index out of range: {}", index));
      Vector v;
      if (auto e = item.find("embedding"); e != item.end() && e->is_array()) {
        v.reserve(e->size());
        for (const auto& x : *e) {
          if (!x.is_number()) return fail("decode embedding: a component is not a number");
          v.push_back(x.get<float>());
        }
      }
      // A missing "embedding" leaves v empty, so it is reported here as got 0. The detail carries
      // both sizes as values beside the message.
      if (static_cast<int>(v.size()) != dim_)
        return fail(llm::WithDetail(fmt::format("dim mismatch: got {} want {} (model={})", v.size(), dim_, model_),
                                    DimMismatch{v.size(), dim_}));
      out[static_cast<std::size_t>(index)] = std::move(v);
    }
    return out;
  }

 private:
  llm::RestClient cli_;
  std::string model_;
  int dim_;
  std::string provider_;
};

// Keeps vectors under the digest of their text until the client is destroyed; a failed inner call
// stores nothing. The lock is taken separately for lookup and store, so two threads that miss the
// same text at once both ask the inner client, and the later store replaces the earlier one.
class CachedClient final : public Client {
 public:
  explicit CachedClient(std::unique_ptr<Client> inner) : inner_(std::move(inner)) {}
  int Dim() const override { return inner_->Dim(); }

  Result<Vector> Embed(const CancellationToken& ctx, const std::string& text) override {
    std::string key = cacheKey(text);
    if (auto hit = find(key)) return *hit;
    auto v = inner_->Embed(ctx, text);
    if (!v) return fail(v.error());
    store(key, *v);
    return v;
  }

  Result<std::vector<Vector>> EmbedBatch(const CancellationToken& ctx, const std::vector<std::string>& texts) override {
    std::vector<Vector> out(texts.size());
    std::vector<std::string> keys(texts.size());
    // Positions in texts that had no hit, parallel to missing_texts. For texts a, b, c with only b
    // cached, missing is {0, 2}, the inner client gets {a, c}, and its second vector goes to
    // out[2].
    std::vector<std::size_t> missing;
    std::vector<std::string> missing_texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      keys[i] = cacheKey(texts[i]);
      if (auto hit = find(keys[i])) {
        out[i] = std::move(*hit);
      } else {
        missing.push_back(i);
        missing_texts.push_back(texts[i]);
      }
    }
    if (missing.empty()) return out;
    auto got = inner_->EmbedBatch(ctx, missing_texts);
    if (!got) return fail(got.error());
    // The inner client may be any implementation given to WithCache, so its count is checked
    // before the loop indexes got by k.
    if (got->size() != missing.size())
      return fail(fmt::format("embedding count mismatch: got {} want {}", got->size(), missing.size()));
    for (std::size_t k = 0; k < missing.size(); ++k) {
      // The store copies the vector and must come before the move on the next line, which empties
      // it.
      store(keys[missing[k]], (*got)[k]);
      out[missing[k]] = std::move((*got)[k]);
    }
    return out;
  }

 private:
  std::optional<Vector> find(const std::string& key) const {
    // A shared lock lets lookups run side by side; only store excludes them.
    std::shared_lock lock(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;  // a copy: later calls never change what a caller holds
  }
  void store(const std::string& key, const Vector& v) {
    std::unique_lock lock(mu_);
    cache_[key] = v;
  }

  std::unique_ptr<Client> inner_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Vector> cache_;
};

}  // namespace

// Repeats the 32 digest values over the vector, adds a small wave of at most 0.05 so that the
// repeats differ, and scales the result to unit length. A negative dim is taken as 0 and gives an
// empty vector.
Vector mockVector(const std::string& text, int dim) {
  const std::size_t n = static_cast<std::size_t>(std::max(dim, 0));
  if (text.empty()) return Vector(n, 0.0f);
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), h);
  float base[SHA256_DIGEST_LENGTH];
  // Maps a byte from 0..255 to -1..1: 0 gives -1, 255 gives 1, and 51 gives -0.6.
  for (std::size_t k = 0; k < SHA256_DIGEST_LENGTH; ++k) base[k] = (static_cast<float>(h[k]) - 127.5f) / 127.5f;
  Vector v(n);
  const std::vector<float>& w = wave();
  const std::size_t tabled = std::min(n, w.size());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Past the table the same formula is computed directly, so the table's length does not affect
    // the values.
    float s = i < tabled ? w[i] : static_cast<float>(std::sin(static_cast<double>(i) * 0.01));
    float x = s * 0.05f + base[i % SHA256_DIGEST_LENGTH];
    v[i] = x;
    sum += static_cast<double>(x) * static_cast<double>(x);
  }
  double norm = std::sqrt(sum);
  // The norm is 0 when there are no components; the test avoids a division by zero.
  if (norm != 0) {
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / norm);
  }
  return v;
}

std::string cacheKey(const std::string& text) { return hex_encode(sha256(text)); }

std::unique_ptr<Client> WithCache(std::unique_ptr<Client> inner) {
  return std::make_unique<CachedClient>(std::move(inner));
}

// Each embed_ setting for provider, key and base URL wins over the general one, which serves when
// it is empty. The mock is returned before the key and model checks, so it needs neither.
Result<std::unique_ptr<Client>> New(const llm::Config* cfg) {
  if (!cfg) return fail("llm config is nil");
  std::string provider = cfg->embed_provider.empty() ? cfg->provider : cfg->embed_provider;
  // Checked on the configured value before it is narrowed to int. Zero or a negative value selects
  // the default dimension instead.
  if (cfg->embed_dim > kMaxDim) return fail(fmt::format("embed_dim is too large: {}", cfg->embed_dim));
  int dim = cfg->embed_dim > 0 ? static_cast<int>(cfg->embed_dim) : static_cast<int>(llm::kDefaultEmbedDim);
  // The mock is not cached: its vector costs less than the cache's key.
  if (provider == llm::kMockProvider) return std::unique_ptr<Client>(std::make_unique<MockClient>(dim));
  std::string key = cfg->embed_api_key.empty() ? cfg->api_key : cfg->embed_api_key;
  std::string base = cfg->embed_base_url.empty() ? cfg->base_url : cfg->embed_base_url;
  if (key.empty()) return fail("api_key is empty");
  if (cfg->embed_model.empty()) return fail("embed_model is empty");
  auto http = llm::NewHTTPClient(cfg->proxy);
  if (!http) return fail(http.error());
  llm::RestClient cli(base.empty() ? std::string() : llm::NormalizeBaseURL(base), key, std::move(*http));
  return WithCache(std::make_unique<OpenAIClient>(std::move(cli), cfg->embed_model, dim, provider));
}

}  // namespace velmora::kb::embedding
