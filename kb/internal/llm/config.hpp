#pragma once
// LLM configurations: the chat, embedding and image services of one
// provider set-up, with their keys in plain while in memory.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/db/timestamp.hpp"
#include "internal/error.hpp"

namespace velmora::kb::llm {

using Provider = std::string;

inline constexpr std::string_view kMockProvider = "mock";
inline constexpr std::int64_t kDefaultEmbedDim = 1536;
// Vectors longer than this are refused: a dimension costs memory per vector.
inline constexpr std::int64_t kMaxEmbedDim = 65536;
inline constexpr std::int64_t kDefaultMaxContext = 8192;

inline constexpr Sentinel ErrLLMConfigNotFound{"llm config not found"};

struct Config {
  std::string id;
  Provider provider;
  std::string api_key;
  std::string base_url;
  std::string model;
  Provider embed_provider;
  std::string embed_api_key;
  std::string embed_base_url;
  std::string embed_model;
  std::int64_t embed_dim = kDefaultEmbedDim;
  Provider image_provider;
  std::string image_api_key;
  std::string image_base_url;
  std::string image_model;
  std::string proxy;
  std::int64_t max_context = kDefaultMaxContext;
  bool active = false;
  Timestamp created_at;
};

// "****", or the first and last four code points around it for keys of more
// than eight code points.
std::string MaskKey(std::string_view key);
// The answer form: every field but the three keys, then their masks.
nlohmann::ordered_json toSafe(const Config& c);

// Cuts trailing slashes, then the suffixes "/chat/completions",
// "/completions" and "/embeddings" (each tested once, in that order).
std::string NormalizeBaseURL(std::string_view base);

}  // namespace velmora::kb::llm
