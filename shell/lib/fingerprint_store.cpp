#include "shell/lib/fingerprint_store.hpp"

#include <chrono>

namespace velmora::shell {

ListStore<FingerprintTemplate>& fingerprint_templates() {
  static ListStore<FingerprintTemplate> store(
      {kFingerprintStore, "[fingerprint]", "打开指纹模板存储失败："}, &fingerprint_templates_from_value,
      [](const FingerprintTemplate& t) { return nlohmann::json::parse(json::to_json_text(t)); });
  return store;
}

std::string creation_time_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns < 0) return "0000";
  long long seconds = ns / 1'000'000'000;
  long long millis = (ns % 1'000'000'000) / 1'000'000;
  return fmt::format("{}{:03}", seconds, millis);
}

}  // namespace velmora::shell
