#pragma once
// Account categories, the bodies of the category commands and the results
// of adding accounts to a category and removing them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

// Passes through unchanged: what is read is written back key for key.
struct CategoryRaw {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> account_count;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

struct CategoryInput {
  std::string name;
  std::string description;  // "" when the page gives none
};

struct CategoryIdsBody {
  std::vector<std::uint64_t> cids;
};

struct AccountIdsBody {
  std::vector<std::uint64_t> aids;
};

struct AddAccountsToCategoryResult {
  std::uint64_t total = 0;
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
};

struct DeleteAccountsInCategoryResult {
  std::uint64_t total = 0;
  std::uint64_t deleted = 0;
};

namespace json {
VELMORA_RECORD(CategoryRaw, opt<&T::id>("id"), opt<&T::name>("name"), opt<&T::description>("description"),
               opt<&T::account_count>("account_count"), opt<&T::created_at>("created_at"),
               opt<&T::updated_at>("updated_at"))
VELMORA_RECORD(CategoryInput, field<&T::name>("name"), field<&T::description>("description"))
VELMORA_RECORD(CategoryIdsBody, field<&T::cids>("cids"))
VELMORA_RECORD(AccountIdsBody, field<&T::aids>("aids"))
VELMORA_RECORD(AddAccountsToCategoryResult, field<&T::total>("total"), field<&T::added>("added"),
               field<&T::skipped>("skipped"))
VELMORA_RECORD(DeleteAccountsInCategoryResult, field<&T::total>("total"), field<&T::deleted>("deleted"))
}  // namespace json

}  // namespace velmora::shell
