#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> account_commands() {
  return {
      pending("bind_proxy", {"accountId", "proxyId"}),
      pending("set_account_fingerprint", {"aid", "flags"}),
      pending("delete_account", {"aid"}),
      pending("open_account_manager", {"aids"}),
      pending("login_account", {"platformId", "proxy", "aid"}),
      pending("get_accounts", {}),
      pending("get_platforms", {}),
      pending("oauth_auth_res", {}),
      pending("x_auth_url", {"proxy"}),
      pending("youtube_auth_url", {"proxy"}),
      pending("set_account_remark", {"aid", "remark"}),
      pending("set_account_sort", {"aid", "sort"}),
      pending("unbind_proxy", {"aid"}),
  };
}

}  // namespace velmora::shell::commands
