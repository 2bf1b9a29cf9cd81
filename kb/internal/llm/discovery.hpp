#pragma once
// Model discovery: the provider's model list sorted into chat, embedding
// and image models.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/error.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::llm {

struct ModelDiscoveryResult {
  std::vector<std::string> chat_models;
  std::vector<std::string> embedding_models;
  std::vector<std::string> image_models;
  std::vector<std::string> raw_models;
};
void to_json(nlohmann::ordered_json& j, const ModelDiscoveryResult& r);

// Default base URLs of the provider kinds that have one, used when a
// discovery request names no base URL. A setting: tests and deployments may
// replace the table.
std::map<std::string, std::string> DefaultBaseURLs();
void SetDefaultBaseURLs(std::map<std::string, std::string> bases);

Result<std::string> modelsEndpoint(std::string_view provider, std::string_view base_url);
ModelDiscoveryResult classifyModels(const std::vector<std::string>& names);
Result<ModelDiscoveryResult> DiscoverModels(const CancellationToken& ctx, const std::string& provider,
                                            const std::string& api_key, const std::string& base_url,
                                            const std::string& proxy);

}  // namespace velmora::kb::llm
