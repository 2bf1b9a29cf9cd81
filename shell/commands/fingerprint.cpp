// Browser fingerprint templates kept in the shell's own store file, and the
// locale of a proxy's exit address for a template's language fields.
#include <algorithm>

#include "shell/commands/commands.hpp"
#include "shell/commands/locale.hpp"
#include "shell/lib/fingerprint_store.hpp"
#include "shell/lib/outside_addresses.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {

// The template's fields from the command's arguments: only `name` is
// trimmed; an argument left out takes its field's default.
struct TemplateArgs {
  std::string name;
  std::optional<std::int64_t> fingerprint;
  std::optional<std::string> platform, brand, lang, accept_lang, timezone, platform_version, brand_version;
  std::optional<std::uint32_t> hardware_concurrency;
  std::optional<std::string> gpu_vendor, gpu_renderer;
  std::optional<bool> disable_non_proxied_udp;
  std::optional<std::vector<CustomArg>> custom_args;

  FingerprintTemplate build(std::string id, std::string created_at, std::string trimmed_name) const {
    FingerprintTemplate t;
    t.id = std::move(id);
    t.name = std::move(trimmed_name);
    t.fingerprint = fingerprint;
    if (platform) t.platform = *platform;
    if (brand) t.brand = *brand;
    t.lang = lang.value_or("");
    t.accept_lang = accept_lang.value_or("");
    t.timezone = timezone.value_or("");
    t.platform_version = platform_version.value_or("");
    t.brand_version = brand_version.value_or("");
    t.hardware_concurrency = hardware_concurrency;
    t.gpu_vendor = gpu_vendor.value_or("");
    t.gpu_renderer = gpu_renderer.value_or("");
    t.disable_non_proxied_udp = disable_non_proxied_udp.value_or(true);
    t.custom_args = custom_args.value_or(std::vector<CustomArg>{});
    t.created_at = std::move(created_at);
    return t;
  }
};

AppResult<std::string> trimmed_name(const std::string& name) {
  std::string_view t = trim_unicode_space(name);
  if (t.empty()) return unexpected(AppError::invalid_argument("模板名称不能为空"));
  return std::string(t);
}

CommandResult get_fingerprint_templates(CommandEnv& env) {
  auto list = load_fingerprint_templates(env.app);
  if (!list) return unexpected(list.error());
  return reply_value(*list);
}

CommandResult delete_fingerprint_template(CommandEnv& env, std::string id) {
  auto r = fingerprint_templates().change(env.app, [&](std::vector<FingerprintTemplate>& list) -> AppResult<bool> {
    auto removed = std::erase_if(list, [&](const FingerprintTemplate& t) { return t.id == id; });
    if (removed == 0) return unexpected(AppError::message("指纹模板不存在"));
    return true;
  });
  if (!r) return unexpected(r.error());
  return reply_null();
}

CommandResult create_fingerprint_template(
    CommandEnv& env, std::string name, std::optional<std::int64_t> fingerprint, std::optional<std::string> platform,
    std::optional<std::string> brand, std::optional<std::string> lang, std::optional<std::string> accept_lang,
    std::optional<std::string> timezone, std::optional<std::string> platform_version,
    std::optional<std::string> brand_version, std::optional<std::uint32_t> hardware_concurrency,
    std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_renderer,
    std::optional<bool> disable_non_proxied_udp, std::optional<std::vector<CustomArg>> custom_args) {
  auto n = trimmed_name(name);
  if (!n) return unexpected(n.error());
  TemplateArgs args{name,
                    fingerprint,
                    platform,
                    brand,
                    lang,
                    accept_lang,
                    timezone,
                    platform_version,
                    brand_version,
                    hardware_concurrency,
                    gpu_vendor,
                    gpu_renderer,
                    disable_non_proxied_udp,
                    custom_args};
  FingerprintTemplate created = args.build(uuid_v4(), creation_time_text(), *n);
  auto r = fingerprint_templates().change(env.app, [&](std::vector<FingerprintTemplate>& list) -> AppResult<bool> {
    list.push_back(created);
    return true;
  });
  if (!r) return unexpected(r.error());
  return reply_value(created);
}

CommandResult update_fingerprint_template(
    CommandEnv& env, std::string id, std::string name, std::optional<std::int64_t> fingerprint,
    std::optional<std::string> platform, std::optional<std::string> brand, std::optional<std::string> lang,
    std::optional<std::string> accept_lang, std::optional<std::string> timezone,
    std::optional<std::string> platform_version, std::optional<std::string> brand_version,
    std::optional<std::uint32_t> hardware_concurrency, std::optional<std::string> gpu_vendor,
    std::optional<std::string> gpu_renderer, std::optional<bool> disable_non_proxied_udp,
    std::optional<std::vector<CustomArg>> custom_args) {
  auto n = trimmed_name(name);
  if (!n) return unexpected(n.error());
  TemplateArgs args{name,
                    fingerprint,
                    platform,
                    brand,
                    lang,
                    accept_lang,
                    timezone,
                    platform_version,
                    brand_version,
                    hardware_concurrency,
                    gpu_vendor,
                    gpu_renderer,
                    disable_non_proxied_udp,
                    custom_args};
  auto r = fingerprint_templates().change(env.app, [&](std::vector<FingerprintTemplate>& list) -> AppResult<bool> {
    auto it = std::find_if(list.begin(), list.end(), [&](const FingerprintTemplate& t) { return t.id == id; });
    if (it == list.end()) return unexpected(AppError::message("指纹模板不存在"));
    *it = args.build(it->id, it->created_at, *n);
    return true;
  });
  if (!r) return unexpected(r.error());
  return reply_null();
}

CommandResult detect_locale(CommandEnv& env, std::string scheme, std::string host, std::uint16_t port,
                            std::optional<std::string> username, std::optional<std::string> password) {
  auto guess = detect_locale_via_proxy(ProxyInput{scheme, host, port, username, password},
                                       outside_addresses(env.app).geolocation_host, kLocaleTimeLimit);
  if (!guess) return unexpected(guess.error());
  return reply_value(*guess);
}

}  // namespace

std::vector<CommandEntry> fingerprint_commands() {
  return {
      command<&delete_fingerprint_template>("delete_fingerprint_template", {"id"}),
      command<&update_fingerprint_template>(
          "update_fingerprint_template",
          {"id", "name", "fingerprint", "platform", "brand", "lang", "acceptLang", "timezone", "platformVersion",
           "brandVersion", "hardwareConcurrency", "gpuVendor", "gpuRenderer", "disableNonProxiedUdp", "customArgs"}),
      command<&create_fingerprint_template>(
          "create_fingerprint_template",
          {"name", "fingerprint", "platform", "brand", "lang", "acceptLang", "timezone", "platformVersion",
           "brandVersion", "hardwareConcurrency", "gpuVendor", "gpuRenderer", "disableNonProxiedUdp", "customArgs"}),
      command<&get_fingerprint_templates>("get_fingerprint_templates", {}),
      command<&detect_locale>("detect_locale_via_proxy", {"scheme", "host", "port", "username", "password"}),
  };
}

}  // namespace velmora::shell::commands
