#pragma once
// Browser fingerprint templates as the shell stores them, and their readers
// from the stored list (a JSON array of objects under the key `list`).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct CustomArg {
  std::string key;
  std::string value;
};

struct FingerprintTemplate {
  std::string id;
  std::string name;
  std::optional<std::int64_t> fingerprint;
  std::string platform = "windows";
  std::string brand = "Chrome";
  std::string lang;
  std::string accept_lang;
  std::string timezone;
  std::string platform_version;
  std::string brand_version;
  std::optional<std::uint32_t> hardware_concurrency;
  std::string gpu_vendor;
  std::string gpu_renderer;
  bool disable_non_proxied_udp = true;
  std::vector<CustomArg> custom_args;
  std::string created_at;
};

// Each element must be an object; the first one that cannot be read fails
// the whole list, with no partial result.
expected<std::vector<CustomArg>, std::string> custom_args_from_value(const nlohmann::json& v);
expected<std::vector<FingerprintTemplate>, std::string> fingerprint_templates_from_value(const nlohmann::json& v);

namespace json {
template <>
struct RecordTraits<CustomArg> {
  static const RecordDecl<CustomArg>& decl() {
    static const RecordDecl<CustomArg> d{"CustomArg",
                                         {field<&CustomArg::key>("key"), field<&CustomArg::value>("value")}};
    return d;
  }
};

template <>
struct RecordTraits<FingerprintTemplate> {
  static const RecordDecl<FingerprintTemplate>& decl();
};
}  // namespace json

}  // namespace velmora::shell
