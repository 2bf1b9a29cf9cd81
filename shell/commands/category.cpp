// Account categories the backend keeps, and the accounts in them.
#include "shell/models/category.hpp"
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

namespace {

CommandResult get_categories(CommandEnv& env) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto list = get_json<std::vector<CategoryRaw>>(*client, "/category/list");
  if (!list) return unexpected(list.error());
  return reply_value(list->value_or(std::vector<CategoryRaw>{}));
}

// A category in the answer is required; `none_text` when the answer has none.
CommandResult category_reply(CommandEnv& env, const std::string& path, CategoryInput body, const char* none_text) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto category = post_json_category(*client, path, body);
  if (!category) return unexpected(category.error());
  if (!*category) return unexpected(AppError::message(none_text));
  return reply_value(**category);
}

CommandResult create_category(CommandEnv& env, std::string name, std::optional<std::string> description) {
  return category_reply(env, "/category/create", CategoryInput{std::move(name), description.value_or("")},
                        "创建分类失败");
}

CommandResult update_category(CommandEnv& env, std::uint64_t cid, std::string name,
                              std::optional<std::string> description) {
  return category_reply(env, id_path("/category/update/", cid),
                        CategoryInput{std::move(name), description.value_or("")}, "更新分类失败");
}

CommandResult delete_category(CommandEnv& env, std::uint64_t cid) {
  return acknowledged(env, [&](const DaemonClient& c) { return delete_json(c, id_path("/category/delete/", cid)); });
}

CommandResult set_account_categories(CommandEnv& env, std::uint64_t aid, std::vector<std::uint64_t> cids) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, id_path("/category/setForAccount/", aid), CategoryIdsBody{std::move(cids)});
  });
}

// The counts of the answer, or zeros without one.
template <class Counts>
CommandResult counts_reply(CommandEnv& env, const std::string& path, std::vector<std::uint64_t> aids) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  auto r = post_json<Counts>(*client, path, AccountIdsBody{std::move(aids)});
  if (!r) return unexpected(r.error());
  return reply_value(r->value_or(Counts{}));
}

CommandResult add_accounts_to_category(CommandEnv& env, std::uint64_t cid, std::vector<std::uint64_t> aids) {
  return counts_reply<AddAccountsToCategoryResult>(env, id_path("/category/addAccounts/", cid), std::move(aids));
}

CommandResult delete_accounts_in_category(CommandEnv& env, std::uint64_t cid, std::vector<std::uint64_t> aids) {
  return counts_reply<DeleteAccountsInCategoryResult>(env, id_path("/category/deleteAccounts/", cid), std::move(aids));
}

}  // namespace

std::vector<CommandEntry> category_commands() {
  return {
      command<&delete_accounts_in_category>("delete_accounts_in_category", {"cid", "aids"}),
      command<&add_accounts_to_category>("add_accounts_to_category", {"cid", "aids"}),
      command<&set_account_categories>("set_account_categories", {"aid", "cids"}),
      command<&delete_category>("delete_category", {"cid"}),
      command<&update_category>("update_category", {"cid", "name", "description"}),
      command<&create_category>("create_category", {"name", "description"}),
      command<&get_categories>("get_categories", {}),
  };
}

}  // namespace velmora::shell::commands
