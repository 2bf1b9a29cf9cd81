#pragma once
// Platform accounts as the backend sends them, the items that the page
// lists, and the authorisation state of an account log-in.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/category.hpp"
#include "shell/models/json/list_pieces.hpp"
#include "shell/models/json/raw_value.hpp"
#include "shell/models/json/record.hpp"
#include "shell/models/platform.hpp"

namespace velmora::shell {

struct AccountRaw {
  std::optional<std::uint64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::optional<bool> login;
  std::optional<std::string> host;
  std::optional<std::string> manager_addr;
  std::optional<std::string> login_time;
  std::optional<std::uint64_t> platform_id;
  std::optional<std::int64_t> sort;
  // Loosely typed by the backend: any JSON value, kept as its text and
  // settled by the converter.
  std::optional<json::RawValue> fingerprint;
  std::optional<json::RawValue> flags;
  std::optional<json::RawValue> proxy_id;
  std::optional<PlatformRaw> platform;
  std::optional<std::vector<CategoryRaw>> categories;
  std::optional<std::string> remark;
};

struct AccountItem {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> avatar;
  std::optional<bool> login;
  std::optional<std::string> host;
  std::optional<std::string> manager_addr;
  std::optional<std::string> login_time;
  std::optional<std::string> created_at;
  std::optional<std::uint64_t> platform_id;
  std::optional<std::int64_t> sort;
  std::optional<std::uint64_t> fingerprint;
  std::optional<std::string> flags;
  std::optional<std::uint64_t> proxy_id;
  std::optional<std::string> platform_name;
  std::optional<std::string> platform_icon;
  std::optional<std::string> plat_type;
  std::vector<CategoryRaw> categories;
  std::optional<std::string> remark;
};

struct OAuthAuthRes {
  bool authing = false;
  std::string error;
};

// An unsigned identifier from a loosely typed value: a plain non-negative
// integer, or a string of an optional "+" and digits, within 64 bits.
// Anything else (fractions, exponents, signs, blanks, other types) is none.
std::optional<std::uint64_t> id_from_json_value(const std::optional<json::RawValue>& v);
// A string's content; null as none; any other value as the compact JSON
// text its tree writes.
std::optional<std::string> json_value_to_text(const std::optional<json::RawValue>& v);

// An identifier from a string's content: an optional "+" and digits, within
// 64 bits.
std::optional<std::uint64_t> id_from_text(std::string_view s);

AccountItem account_item_from_raw(AccountRaw raw);
// The whole list, in order; none gives the empty list.
std::vector<AccountItem> account_items_from_raw(std::optional<std::vector<AccountRaw>> raw);

// Reads one element of the backend's account list where it stands and
// writes its page item, byte for byte as account_item_from_raw and the
// item's writer would, without building either record. False for anything
// it does not take (a failure, a record in array form, a repeated key); what
// it wrote then counts for nothing and the caller reads the answer the
// careful way. One writer serves a whole list: it keeps its scratch texts,
// and checks the answer's UTF-8 once, so that the usual compact element is
// read with pointers alone; a text known to be well-formed UTF-8 (an answer
// the client decoded) is not checked again.
class AccountItemWriter {
 public:
  enum class Text { Unchecked, WellFormedUtf8 };
  explicit AccountItemWriter(Text text = Text::Unchecked) : known_utf8_(text == Text::WellFormedUtf8) {}
  bool operator()(json::TextReader& r, json::Writer& w);

  struct Scratch {
    std::string pieces;   // members written anew, and the category list
    std::string decoded;  // the content of a string with escapes
    std::string compact;  // a loosely typed value's JSON text
  };
  // The field index of each member of the last record of a kind, by its
  // place: the next record's keys, mostly in the same order, match at once.
  using KeyOrder = std::array<std::int8_t, 32>;
  struct KeyOrders {
    KeyOrders() {
      account.fill(-1);
      platform.fill(-1);
      category.fill(-1);
    }
    KeyOrder account, platform, category;
  };

 private:
  Scratch outer_, inner_;
  KeyOrders orders_;
  bool known_utf8_;
  std::string_view checked_;  // the answer whose UTF-8 was checked
  bool utf8_ok_ = false;
  std::size_t last_at_ = 0;  // where the last element began
};

// The reply of the backend's account list (the JSON list of the page
// items) written in pieces on several threads, each by its own
// AccountItemWriter, when the list is long. False, with `reply` of no use,
// for a short list and for anything the pieces do not all take: the caller
// then writes the reply on one thread as before, which gives the same bytes
// or the same failure. `utf8_checked`: the answer is known to be
// well-formed UTF-8.
bool account_list_reply_in_pieces(std::string_view answer, std::string& reply, bool utf8_checked,
                                  const json::ListSplit& split = {});

namespace json {
VELMORA_RECORD(AccountRaw, opt<&T::id>("id"), opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
               opt<&T::name>("name"), opt<&T::avatar>("avatar"), opt<&T::login>("login"), opt<&T::host>("host"),
               opt<&T::manager_addr>("manager_addr"), opt<&T::login_time>("login_time"),
               opt<&T::platform_id>("platform_id"), opt<&T::sort>("sort"), opt<&T::fingerprint>("fingerprint"),
               opt<&T::flags>("flags"), opt<&T::proxy_id>("proxy_id"), opt<&T::platform>("platform"),
               opt<&T::categories>("categories"), opt<&T::remark>("remark"))
VELMORA_RECORD(AccountItem, opt<&T::id>("id"), opt<&T::name>("name"), opt<&T::avatar>("avatar"),
               opt<&T::login>("login"), opt<&T::host>("host"), opt<&T::manager_addr>("manager_addr"),
               opt<&T::login_time>("login_time"), opt<&T::created_at>("created_at"),
               opt<&T::platform_id>("platform_id"), opt<&T::sort>("sort"), opt<&T::fingerprint>("fingerprint"),
               opt<&T::flags>("flags"), opt<&T::proxy_id>("proxy_id"), opt<&T::platform_name>("platform_name"),
               opt<&T::platform_icon>("platform_icon"), opt<&T::plat_type>("plat_type"),
               field<&T::categories>("categories"), opt<&T::remark>("remark"))
VELMORA_RECORD(OAuthAuthRes, field<&T::authing>("authing"), dflt<&T::error>("error"))
}  // namespace json

}  // namespace velmora::shell
