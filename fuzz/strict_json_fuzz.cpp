// The strict record reader on arbitrary bytes: the envelope with several
// data types, a record with nested lists and defaults, JSON values, and the
// parsed-value reader on whatever the text reader accepted, the backend's
// account, detail and article lists through their converters, the account's
// loosely typed values kept as text against the tree, the one pass
// that hands over list elements as they are read, and the article list
// reply written in one pass.
// Nothing may crash; a text that reads must write back and read again to
// the same text; the JSON values read agree with nlohmann's parse, and typed
// lists with the tree read through the parsed-value reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/account.hpp"
#include "shell/models/article.hpp"
#include "shell/models/envelope.hpp"
#include "shell/models/json/raw_value.hpp"
#include "shell/models/json/record.hpp"
#include "shell/models/publish.hpp"
#include "shell/models/publish_record.hpp"
#include "shell/models/user.hpp"
#include "velmora/common/utf8.hpp"

using namespace velmora::shell;

namespace {

// A record that reads writes a text that reads back to the same text.
template <class T>
void round_trip(const T& v) {
  std::string once = json::to_json_text(v);
  auto again = json::read_text<T>(once);
  if (!again || json::to_json_text(*again) != once) __builtin_trap();
}

// The one-pass envelope reading, when it takes a text, gives what the
// careful reading gives.
template <class T>
void one_pass_agrees(std::string_view text) {
  DaemonResponse<T> fast;
  if (!detail::read_envelope_in_one_pass(text, fast)) return;
  auto careful = detail::read_envelope_carefully<T>(text);
  if (!careful || careful->code != fast.code || careful->msg != fast.msg ||
      json::to_json_text(careful->data) != json::to_json_text(fast.data))
    __builtin_trap();
}

// The one pass that hands over list elements as they are read, when it
// takes a text, gives the items the whole reading gives.
void list_pass_agrees(std::string_view text) {
  std::string taken;
  auto take = [&](AccountRaw& raw) { taken += json::to_json_text(account_item_from_raw(std::move(raw))); };
  if (!detail::read_list_answer_in_one_pass<AccountRaw>(text, take)) return;
  auto whole = into_result(*detail::read_envelope_carefully<std::vector<AccountRaw>>(text));
  if (!whole) __builtin_trap();
  std::string expected;
  if (*whole)
    for (auto& raw : **whole) expected += json::to_json_text(account_item_from_raw(std::move(raw)));
  if (taken != expected) __builtin_trap();
}

// The article list reply written in one pass, when the pass takes a text,
// is the reply of the whole reading.
void article_pass_agrees(std::string_view text, bool utf8_checked) {
  std::string reply;
  if (!article_page_reply_in_one_pass(text, PageParams{}, reply, utf8_checked)) return;
  auto env = parse_daemon_response<ArticleListData>(text);
  if (!env || !is_success_code(env->code) || !env->data) __builtin_trap();
  if (json::to_json_text(article_page_from(std::move(*env->data), PageParams{})) != reply) __builtin_trap();
}

// The reader's JSON values against nlohmann's own parse: what the reader
// takes, nlohmann takes as the same value.
void tree_agrees(std::string_view text) {
  auto mine = json::read_text<nlohmann::json>(text);
  if (!mine) return;
  auto theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (theirs.is_discarded() || theirs != *mine) __builtin_trap();
}

// The typed reading against the tree reading and the parsed-value reader:
// a list the typed reading takes, the other way takes too, to the same
// records. Undeclared keys are only checked to be well-formed, so their
// values may hold what a tree refuses: a number out of range, a depth past
// the limit.
template <class T>
void typed_agrees_with_tree(std::string_view text) {
  auto typed = json::read_text<T>(text);
  if (!typed) return;
  auto tree = json::read_text<nlohmann::json>(text);
  if (!tree) {
    if (tree.error().starts_with("number out of range") || tree.error().starts_with("recursion limit exceeded")) return;
    __builtin_trap();
  }
  auto by_value = json::read_value<T>(*tree);
  if (!by_value || json::to_json_text(*by_value) != json::to_json_text(*typed)) __builtin_trap();
}

// The loosely typed values kept as their text against the tree: the same
// values taken, the same faults at the same places, the same text written,
// and the account's conversions giving what they gave over the tree.
void raw_value_agrees(std::string_view text) {
  auto raw = json::read_text<std::optional<json::RawValue>>(text);
  auto tree = json::read_text<std::optional<nlohmann::json>>(text);
  if (raw.has_value() != tree.has_value()) __builtin_trap();
  if (!raw) {
    if (raw.error() != tree.error()) __builtin_trap();
    return;
  }
  if (json::to_json_text(*raw) != json::to_json_text(*tree)) __builtin_trap();
  const std::optional<nlohmann::json>& v = *tree;
  std::optional<std::uint64_t> id;
  if (v && v->is_number_unsigned()) id = v->get<std::uint64_t>();
  else if (v && v->is_string()) id = id_from_text(v->get_ref<const std::string&>());
  if (id_from_json_value(*raw) != id) __builtin_trap();
  std::optional<std::string> shown;
  if (v && v->is_string()) shown = v->get<std::string>();
  else if (v && !v->is_null()) shown = json::to_json_text(*v);
  if (json_value_to_text(*raw) != shown) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)parse_daemon_response<nlohmann::json>(text);
  (void)parse_daemon_response<std::vector<UserInfo>>(text);
  (void)parse_daemon_response<std::string>(text);
  one_pass_agrees<nlohmann::json>(text);
  one_pass_agrees<std::vector<AccountRaw>>(text);
  one_pass_agrees<ArticleListData>(text);
  list_pass_agrees(text);
  article_pass_agrees(text, false);
  if (velmora::utf8_valid(text)) article_pass_agrees(text, true);
  tree_agrees(text);
  raw_value_agrees(text);
  typed_agrees_with_tree<std::vector<AccountRaw>>(text);
  typed_agrees_with_tree<std::vector<RecordInfo>>(text);

  if (auto u = json::read_text<UserInfo>(text)) round_trip(*u);
  if (auto env = parse_daemon_response<std::vector<AccountRaw>>(text); env && env->data) {
    round_trip(*env->data);
    // Whatever the loose keys held, the items are well-formed JSON.
    std::string items = json::to_json_text(account_items_from_raw(std::move(env->data)));
    if (!json::read_text<nlohmann::json>(items)) __builtin_trap();
  }
  if (auto env = parse_daemon_response<std::vector<RecordInfo>>(text); env && env->data) round_trip(*env->data);
  if (auto env = parse_daemon_response<ArticleListData>(text); env && env->data) {
    round_trip(*env->data);
    std::string page = json::to_json_text(article_page_from(std::move(*env->data), PageParams{}));
    if (!json::read_text<nlohmann::json>(page)) __builtin_trap();
  }
  if (auto v = json::read_text<nlohmann::json>(text)) {
    round_trip(*v);
    (void)json::read_value<PublishRequestBody>(*v);
    (void)json::read_value<UserInfo>(*v);
  }
  return 0;
}
