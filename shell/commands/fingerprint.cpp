#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> fingerprint_commands() {
  return {
      pending("delete_fingerprint_template", {"id"}),
      pending("update_fingerprint_template", {"id", "name", "fingerprint", "platform", "brand", "lang", "acceptLang", "timezone", "platformVersion", "brandVersion", "hardwareConcurrency", "gpuVendor", "gpuRenderer", "disableNonProxiedUdp", "customArgs"}),
      pending("create_fingerprint_template", {"name", "fingerprint", "platform", "brand", "lang", "acceptLang", "timezone", "platformVersion", "brandVersion", "hardwareConcurrency", "gpuVendor", "gpuRenderer", "disableNonProxiedUdp", "customArgs"}),
      pending("get_fingerprint_templates", {}),
      pending("detect_locale_via_proxy", {"scheme", "host", "port", "username", "password"}),
  };
}

}  // namespace velmora::shell::commands
