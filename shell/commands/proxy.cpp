#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> proxy_commands() {
  return {
      pending("detect_locale_via_proxy", {"scheme", "host", "port", "username", "password"}),
      pending("export_proxies", {"path"}),
      pending("import_proxies", {"path"}),
      pending("batch_check_proxies", {}),
      pending("check_proxy", {"pid"}),
      pending("delete_proxy", {"pid"}),
      pending("update_proxy", {"pid", "scheme", "host", "port", "username", "password"}),
      pending("create_proxy", {"scheme", "host", "port", "username", "password"}),
      pending("get_proxies", {"keyword", "health"}),
  };
}

}  // namespace velmora::shell::commands
