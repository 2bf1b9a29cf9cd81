#include "shell/commands/commands.hpp"

namespace velmora::shell::commands {

std::vector<CommandEntry> category_commands() {
  return {
      pending("delete_accounts_in_category", {"cid", "aids"}),
      pending("add_accounts_to_category", {"cid", "aids"}),
      pending("set_account_categories", {"aid", "cids"}),
      pending("delete_category", {"cid"}),
      pending("update_category", {"cid", "name", "description"}),
      pending("create_category", {"name", "description"}),
      pending("get_categories", {}),
  };
}

}  // namespace velmora::shell::commands
