#include "shell/lib/fingerprint_store.hpp"

#include <chrono>

namespace velmora::shell {

namespace {

// The stored form: all sixteen keys, null for a missing number.
nlohmann::json template_to_value(const FingerprintTemplate& t) {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json args = nlohmann::json::array();
  for (const auto& a : t.custom_args) args.push_back({{"key", a.key}, {"value", a.value}});
  return {{"id", t.id},
          {"name", t.name},
          {"fingerprint", opt(t.fingerprint)},
          {"platform", t.platform},
          {"brand", t.brand},
          {"lang", t.lang},
          {"accept_lang", t.accept_lang},
          {"timezone", t.timezone},
          {"platform_version", t.platform_version},
          {"brand_version", t.brand_version},
          {"hardware_concurrency", opt(t.hardware_concurrency)},
          {"gpu_vendor", t.gpu_vendor},
          {"gpu_renderer", t.gpu_renderer},
          {"disable_non_proxied_udp", t.disable_non_proxied_udp},
          {"custom_args", std::move(args)},
          {"created_at", t.created_at}};
}

}  // namespace

ListStore<FingerprintTemplate>& fingerprint_templates() {
  static ListStore<FingerprintTemplate> store({kFingerprintStore, "[fingerprint]", "打开指纹模板存储失败："},
                                              &fingerprint_templates_from_value, &template_to_value);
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
