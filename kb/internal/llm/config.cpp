/*
 * Prepares configurations for display and for use: keys are masked before they enter the JSON
 * answer, and base URLs are cut to the part that endpoint paths are appended to.
 */
#include "internal/llm/config.hpp"

#include "internal/llm/text.hpp"

namespace velmora::kb::llm {

std::string MaskKey(std::string_view key) {
  // Four characters from each end would show a key of eight in full. Nine is the shortest shown in
  // part: "abcdefghi" gives "abcd****fghi".
  if (utf8_count(key) <= 8) return "****";
  return utf8_prefix(key, 4) + "****" + utf8_suffix(key, 4);
}

nlohmann::ordered_json toSafe(const Config& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["provider"] = c.provider;
  j["base_url"] = c.base_url;
  j["model"] = c.model;
  j["embed_provider"] = c.embed_provider;
  j["embed_base_url"] = c.embed_base_url;
  j["embed_model"] = c.embed_model;
  j["embed_dim"] = c.embed_dim;
  j["image_provider"] = c.image_provider;
  j["image_base_url"] = c.image_base_url;
  j["image_model"] = c.image_model;
  if (!c.proxy.empty()) j["proxy"] = c.proxy;
  j["max_context"] = c.max_context;
  j["active"] = c.active;
  j["created_at"] = format_rfc3339(c.created_at);
  j["api_key_masked"] = MaskKey(c.api_key);
  j["embed_api_key_masked"] = MaskKey(c.embed_api_key);
  j["image_api_key_masked"] = MaskKey(c.image_api_key);
  return j;
}

// The longest suffix goes first, or "/completions" would leave "/chat" behind:
// "host/v1/chat/completions/" becomes "host/v1".
std::string NormalizeBaseURL(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  for (std::string_view suffix : {"/chat/completions", "/completions", "/embeddings"}) {
    if (base.ends_with(suffix)) base.remove_suffix(suffix.size());
  }
  return std::string(base);
}

}  // namespace velmora::kb::llm
