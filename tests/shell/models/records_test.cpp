// What is particular to each backend record: required, default or optional
// keys, null against a default, width and sign, array length and the order
// in which keys are written. Each case reads a text and writes it back, or
// names the failure; the general rules are tested in record_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_table.hpp"
#include "shell/commands/system_info.hpp"
#include "shell/lib/settings.hpp"
#include "shell/models/account.hpp"
#include "shell/models/article.hpp"
#include "shell/models/article_bodies.hpp"
#include "shell/models/category.hpp"
#include "shell/models/dashboard.hpp"
#include "shell/models/data_transfer.hpp"
#include "shell/models/identity.hpp"
#include "shell/models/image_hosting.hpp"
#include "shell/models/platform.hpp"
#include "shell/models/proxy.hpp"
#include "shell/models/publish.hpp"
#include "shell/models/publish_record.hpp"
#include "shell/models/results.hpp"
#include "shell/models/user.hpp"
#include "shell/models/webhook.hpp"
#include "shell/sidecars/kb_process.hpp"
#include "shell/sidecars/process.hpp"

namespace velmora::shell {
namespace {

// `out`: the text written back after reading `in`, or "!" and a part of
// the failure text.
struct Case {
  // Both members are borrowed pointers. Text built at run time must stay alive in a named string
  // until the check call has returned.
  const char* in;
  const char* out;
};

template <class T>
std::string written(const T& v) {
  return json::to_json_text(v);
}

// Reads each `in` as text and hands the result on together with `written<T>`, so a successful read
// is compared by what it writes and not member by member. That is how one table covers both the
// reading rules and the order of the written keys. The label joins the record's name and the
// input, which tells apart cases that share a record.
template <class T>
void check_text(const char* record, const std::vector<Case>& cases) {
  for (const auto& c : cases)
    test_cases::expect_outcome(json::read_text<T>(c.in), c.out, std::string(record) + " " + c.in, written<T>);
}

// The same for argument readers, from the parsed value of `in`.
template <class T>
void check_value(const char* record, const std::vector<Case>& cases) {
  // The tree parser throws on malformed text, so `in` must be well-formed JSON here. It also folds
  // repeated keys into one before the reader sees them, so a case expecting a duplicate field
  // failure belongs in `check_text`.
  for (const auto& c : cases)
    test_cases::expect_outcome(json::read_value<T>(nlohmann::json::parse(c.in)), c.out,
                               std::string(record) + " " + c.in, written<T>);
}

TEST(UserRecords, Table) {
  const char* user = R"("id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"a","open_id":"o")";
  // `user` ends without a comma, so whatever is passed as `rest` has to begin with one.
  auto with = [&](const char* rest) { return std::string("{") + user + rest + "}"; };
  std::string defaults = with(R"(,"set":{})");
  // 9223372036854775808 is one above the largest i64, so the id is refused as out of range rather
  // than wrapped to a negative number.
  std::string big_id =
      R"({"id":9223372036854775808,"created_at":"c","updated_at":"u","name":"n","avatar":"a","open_id":"o"})";
  std::string null_set = with(R"(,"set":null)");
  // An empty `set` object is filled from the per-field defaults, while a null `set` stays null.
  // The two must not be merged: the first writes five settings, the second none.
  check_text<UserInfo>(
      "UserInfo",
      {{defaults.c_str(),
        R"({"id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"a","open_id":"o","set":{"watchEnable":false,"watchInterval":30,"browserType":1,"fingerBrowser":"","proxyCheckAddr":"https://ipinfo.io/"}})"},
       {null_set.c_str(),
        R"({"id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"a","open_id":"o","set":null})"},
       {big_id.c_str(), "!invalid value: integer `9223372036854775808`, expected i64"}});
  // Keys given in reverse are written in the record's own order. The array `[true,5]` is read by
  // position, and the three fields it does not reach take their defaults. A default stands in for
  // an absent key only: null for `watchEnable` fails. 2147483648 is one above the i32 range, and
  // 30.5 is refused rather than cut to 30.
  check_text<UserSysSettings>(
      "UserSysSettings",
      {{R"({"proxyCheckAddr":"p","fingerBrowser":"f","browserType":3,"watchInterval":-1,"watchEnable":true})",
        R"({"watchEnable":true,"watchInterval":-1,"browserType":3,"fingerBrowser":"f","proxyCheckAddr":"p"})"},
       {R"([true,5])",
        R"({"watchEnable":true,"watchInterval":5,"browserType":1,"fingerBrowser":"","proxyCheckAddr":"https://ipinfo.io/"})"},
       {R"({"watchInterval":2147483648})", "!invalid value: integer `2147483648`, expected i32"},
       {R"({"watchInterval":30.5})", "!invalid type: floating point `30.5`, expected i32"},
       {R"({"watchInterval":"30"})", "!invalid type: string \"30\", expected i32"},
       {R"({"watchEnable":null})", "!invalid type: null, expected a boolean"}});
  // The same record read from a parsed value. A sixth element for five fields is reported here by
  // the array's length, 6, whereas the text reader reports an overlong array as trailing
  // characters, as the `[1,2,3,4]` pager case further down shows.
  check_value<UserSysSettings>(
      "settings argument",
      {{"{}",
        R"({"watchEnable":false,"watchInterval":30,"browserType":1,"fingerBrowser":"","proxyCheckAddr":"https://ipinfo.io/"})"},
       {R"([true,1,2,"f","p",0])", "!invalid length 6"},
       {R"({"fingerBrowser":null})", "!invalid type: null, expected a string"},
       {"7", "!expected struct UserSysSettings"}});
  // `record_default()` is not what reading `{}` gives: it has `watchEnable` true, while the empty
  // object above yields false. The other four fields agree. Code that swaps one for the other
  // changes that setting without any failure.
  EXPECT_TRUE(UserSysSettings::record_default().watchEnable);
  EXPECT_EQ(
      json::to_json_text(UserSysSettings::record_default()),
      R"({"watchEnable":true,"watchInterval":30,"browserType":1,"fingerBrowser":"","proxyCheckAddr":"https://ipinfo.io/"})");
  EXPECT_EQ(user_info_to_json(std::nullopt), "null");
  EXPECT_EQ(json::to_json_text(LoginResult{false, "验证码错误", std::nullopt}),
            R"({"success":false,"message":"验证码错误","user":null})");
  EXPECT_EQ(json::to_json_text(VerifyCodeBody{"1234"}), R"({"code":"1234"})");
  EXPECT_EQ(json::to_json_text(UpdateNameBody{"名"}), R"({"name":"名"})");
}

TEST(ProxyRecords, Table) {
  // What `{}` writes: each of the nine keys appears with null, since this record does not drop
  // fields without a value.
  const char* nones =
      R"({"id":null,"scheme":null,"host":null,"port":null,"username":null,"password":null,"delay":null,"created_at":null,"updated_at":null})";
  // The port fills exactly a u16: 65535 and 0 pass, 65536 fails. The delay is signed, so -1
  // passes, and the id reaches the full u64 range. Eight nulls in an array fail although each of
  // these keys may be left out of an object: fields that are merely optional still need their
  // place in an array.
  check_text<ProxyRaw>(
      "ProxyRaw",
      {{"{}", nones},
       {R"({"port":65535,"delay":-1,"id":18446744073709551615})",
        R"({"id":18446744073709551615,"scheme":null,"host":null,"port":65535,"username":null,"password":null,"delay":-1,"created_at":null,"updated_at":null})"},
       {R"({"port":0})",
        R"({"id":null,"scheme":null,"host":null,"port":0,"username":null,"password":null,"delay":null,"created_at":null,"updated_at":null})"},
       {R"({"port":65536})", "!invalid value: integer `65536`, expected u16"},
       {R"({"port":"80"})", "!invalid type: string \"80\", expected u16"},
       {"[null,null,null,null,null,null,null,null]", "!invalid length 8, expected struct ProxyRaw with 9 elements"}});
  // One bad element fails the whole list. The `{}` before it reads well, but no partial list is
  // returned.
  check_text<std::vector<ProxyRaw>>("proxy list", {{"[]", "[]"}, {R"([{},{"port":70000}])", "!expected u16"}});
  // The counts are optional but unsigned, so -1 is refused while 18446744073709551615 is the
  // highest that passes. Three of the four elements are too few.
  check_text<BatchCheckResult>(
      "BatchCheckResult",
      {{"{}", R"({"total":null,"health":null,"timeout":null,"failed":null})"},
       {"[1,2,3,18446744073709551615]", R"({"total":1,"health":2,"timeout":3,"failed":18446744073709551615})"},
       {R"({"failed":-1})", "!invalid value: integer `-1`, expected u64"},
       {R"({"total":1.5})", "!floating point"},
       {"[1,2,3]", "!expected struct BatchCheckResult with 4 elements"}});
  // Here, unlike in the records read above, a field without a value is left out altogether:
  // without a username and password only three keys are written. A change that wrote null for them
  // would alter the request body.
  EXPECT_EQ(json::to_json_text(ProxyInput{"socks5", "h", 1080, std::nullopt, std::nullopt}),
            R"({"scheme":"socks5","host":"h","port":1080})");
  EXPECT_EQ(json::to_json_text(ProxyInput{"http", "h", 1, "u", "p@:"}),
            R"({"scheme":"http","host":"h","port":1,"username":"u","password":"p@:"})");
  EXPECT_EQ(json::to_json_text(ImportProxiesBody{"/tmp/代理.txt"}), R"({"path":"/tmp/代理.txt"})");
  // The four combinations of the two optional fields. With neither the body is still an object,
  // `{}`, and with only `aid` no stray comma is left before it.
  EXPECT_EQ(json::to_json_text(AccountLoginBody{}), "{}");
  EXPECT_EQ(json::to_json_text(AccountLoginBody{std::nullopt, 9}), R"({"aid":9})");
  EXPECT_EQ(json::to_json_text(AccountLoginBody{"p", std::nullopt}), R"({"proxy":"p"})");
  EXPECT_EQ(json::to_json_text(AccountLoginBody{"p", 9}), R"({"proxy":"p","aid":9})");
  EXPECT_EQ(json::to_json_text(AuthUrlBody{}), "{}");
}

TEST(CategoryRecords, Table) {
  // `id` is unsigned and `account_count` signed, so -1 fails for the first and passes for the
  // second. The unknown key `x` is skipped and does not come back in the output. Five of six
  // elements fail even though the missing one could be absent by key.
  check_text<CategoryRaw>(
      "CategoryRaw",
      {{"{}", R"({"id":null,"name":null,"description":null,"account_count":null,"created_at":null,"updated_at":null})"},
       {R"({"name":"Work","id":3,"x":1})",
        R"({"id":3,"name":"Work","description":null,"account_count":null,"created_at":null,"updated_at":null})"},
       {R"({"account_count":-1})",
        R"({"id":null,"name":null,"description":null,"account_count":-1,"created_at":null,"updated_at":null})"},
       {R"({"id":-1})", "!invalid value: integer `-1`, expected u64"},
       {R"({"id":"3"})", "!invalid type: string \"3\", expected u64"},
       {R"([1,"n","d",2,"c","u"])",
        R"({"id":1,"name":"n","description":"d","account_count":2,"created_at":"c","updated_at":"u"})"},
       {R"([1,"n","d",2,"c"])", "!invalid length 5, expected struct CategoryRaw with 6 elements"}});
  // The three counts are required. When more than one is missing, the failure names the first in
  // the record's order and not in the input's: `{"skipped":1}` lacks both `total` and `added`, and
  // `total` is reported.
  check_text<AddAccountsToCategoryResult>(
      "AddAccountsToCategoryResult", {{R"({"skipped":0,"added":2,"total":2})", R"({"total":2,"added":2,"skipped":0})"},
                                      {R"({"total":2,"added":2})", "!missing field `skipped`"},
                                      {R"({"skipped":1})", "!missing field `total`"},
                                      {R"({"total":-2,"added":0,"skipped":0})", "!expected u64"}});
  check_text<DeleteAccountsInCategoryResult>(
      "DeleteAccountsInCategoryResult", {{R"({"deleted":1,"total":3})", R"({"total":3,"deleted":1})"},
                                         {R"({"total":3})", "!missing field `deleted`"},
                                         {"[3]", "!expected struct DeleteAccountsInCategoryResult with 2 elements"}});
  // An empty description is still a value and is written as an empty string, not dropped.
  EXPECT_EQ(json::to_json_text(CategoryInput{"工作", ""}), R"({"name":"工作","description":""})");
}

TEST(PlatformRecords, Table) {
  // `status` is a u8, so 255 is the last number accepted and 256 and -1 fall just outside. 1.0
  // fails although it is whole, because a number with a fraction part counts as floating point.
  // Text such as `"true"` or `"1"` is not converted to a boolean or a number.
  check_text<PlatformRaw>(
      "PlatformRaw",
      {{R"({"status":255})",
        R"({"id":null,"created_at":null,"updated_at":null,"name":null,"plat_type":null,"icon":null,"login_path":null,"status":255,"article":null,"graph_text":null,"video":null})"},
       {R"({"status":256})", "!invalid value: integer `256`, expected u8"},
       {R"({"status":-1})", "!expected u8"},
       {R"({"status":1.0})", "!floating point"},
       {R"({"status":"1"})", "!invalid type: string"},
       {R"({"plat_type":1})", "!expected a string"},
       {R"({"article":"true"})", "!expected a boolean"},
       {R"({"id":-1})", "!expected u64"},
       {"[null,null,null,null,null,null,null,null,null,null]",
        "!invalid length 10, expected struct PlatformRaw with 11 elements"}});
  // Repeated keys are treated in two ways. A repeated field of the record, `default`, is a
  // failure. Within the free-form `setting` value the last one counts and the keys come out
  // sorted, so `{"b":1,"a":1,"b":2}` is written as `{"a":1,"b":2}`.
  check_text<PlatSetRaw>(
      "PlatSetRaw",
      {{R"({"platform":5})", "!expected struct PlatformRaw"},
       {R"({"default":true,"default":false})", "!duplicate field `default`"},
       {R"({"setting":{"b":1,"a":1,"b":2}})",
        R"({"id":null,"created_at":null,"updated_at":null,"default":null,"enable":null,"setting":{"a":1,"b":2},"name":null,"description":null,"platform_id":null,"platform":null})"},
       {"[null,null,null,null,null,null,null,null,null]", "!expected struct PlatSetRaw with 10 elements"}});
}

TEST(AccountRecords, Table) {
  // A free-form value is still checked for syntax: `[1,,2]` as the fingerprint fails the whole
  // record. A fault inside a nested list, here a category id given as text, likewise fails the
  // account around it.
  check_text<AccountRaw>("AccountRaw",
                         {{R"({"login":1})", "!invalid type: integer `1`, expected a boolean"},
                          {R"({"sort":"3"})", "!invalid type: string \"3\", expected i64"},
                          {R"({"platform_id":-4})", "!expected u64"},
                          {R"({"categories":[{"id":"1"}]})", "!expected u64"},
                          {R"({"name":"a","name":"b"})", "!duplicate field `name`"},
                          {R"({"fingerprint":[1,,2]})", "!expected value"},
                          {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
                           "!invalid length 16, expected struct AccountRaw with 17 elements"}});
  // `authing` is required and `error` falls back to an empty text. By position this means `[true]`
  // is enough while `[]` is not, since the required first element is absent. An explicit null for
  // `error` fails, because the fallback covers absence only.
  check_text<OAuthAuthRes>("OAuthAuthRes",
                           {{R"({"authing":true})", R"({"authing":true,"error":""})"},
                            {"[true]", R"({"authing":true,"error":""})"},
                            {R"({"error":"e"})", "!missing field `authing`"},
                            {R"({"authing":false,"error":null})", "!invalid type: null, expected a string"},
                            {R"({"authing":false,"error":3})", "!expected a string"},
                            {"[]", "!invalid length 0, expected struct OAuthAuthRes with 2 elements"}});
}

TEST(ArticleRecords, Table) {
  // The lists are optional as a whole, but their elements are not: a null or a number among the
  // texts fails.
  check_text<PublishDataRaw>("PublishDataRaw",
                             {{R"({"files":["a",null]})", "!invalid type: null, expected a string"},
                              {R"({"thumb":[1]})", "!expected a string"},
                              {"[null,null,null,null,null,null,null,null]", "!struct PublishDataRaw with 9 elements"}});
  // Unlike the pager below, this record does not accept an empty array, as its fields have to be
  // present by position.
  check_text<ArticleRaw>("ArticleRaw", {{R"({"publish_type":1.5})", "!floating point"},
                                        {R"({"publish_data":"x"})", "!expected struct PublishDataRaw"},
                                        {"[]", "!expected struct ArticleRaw with 11 elements"}});
  // The fields here have defaults, so `{}` and `[]` both give three zeros. A fourth element is not
  // ignored: the reader expects the array to close after the third and reports trailing
  // characters.
  check_text<ArticlePager>("article Pager", {{"{}", R"({"total":0,"size":0,"current":0})"},
                                             {"[]", R"({"total":0,"size":0,"current":0})"},
                                             {R"({"total":null})", "!invalid type: null, expected u64"},
                                             {R"({"total":-1})", "!expected u64"},
                                             {"[1,2,3,4]", "!trailing characters"}});
  // `list` has a default and `pager` is optional, which differ in two places. A null `list` fails
  // while a null `pager` passes, and `[[]]` fails because the second position is missing, though
  // `{}` without a `pager` key reads well.
  check_text<ArticleListData>("ArticleListData",
                              {{"{}", R"({"list":[],"pager":null})"},
                               {R"({"pager":null,"list":[]})", R"({"list":[],"pager":null})"},
                               {R"({"list":null})", "!invalid type: null, expected a sequence"},
                               {R"({"pager":{"total":null}})", "!invalid type: null, expected u64"},
                               {"[[]]", "!invalid length 1, expected struct ArticleListData with 2 elements"}});
  // `page` is required, yet both of its members may be absent or null: `[null,7]` gives a size
  // without a current page. An empty array for it still fails, since two positions are expected.
  // `type` is a u8 and stops at 255, whereas `status` is signed and takes -2.
  check_value<ArticleListParams>(
      "params argument",
      {{R"({"page":{"current":3,"size":50},"type":1,"x":0})",
        R"({"page":{"current":3,"size":50},"type":1,"status":null})"},
       {R"({"page":[null,7],"status":-2})", R"({"page":{"current":null,"size":7},"type":null,"status":-2})"},
       {R"({"page":[]})", "!invalid length 0, expected struct PageParams with 2 elements"},
       {R"({"type":1})", "!missing field `page`"},
       {R"({"page":null})", "!expected struct PageParams"},
       {R"({"page":"x"})", "!expected struct PageParams"},
       {R"({"page":{"current":-1}})", "!invalid value: integer `-1`, expected u64"},
       {R"({"page":{"current":1.5}})", "!floating point"},
       {R"({"page":{},"type":256})", "!invalid value: integer `256`, expected u8"}});
}

TEST(ArticleBodies, KeysInTheirOrder) {
  // Empty lists are written as `[]` and their keys kept.
  EXPECT_EQ(json::to_json_text(CreateContentBody{"t", "d", {}, {}}),
            R"({"title":"t","desc":"d","files":[],"thumb":[]})");
  // Zero and false are written like other values. Treating `tempID` 0 or `autoThumb` false as
  // unset would drop keys from the body.
  EXPECT_EQ(json::to_json_text(SaveArticleBody{0, "t", "d", {"a"}, false, {"b"}}),
            R"({"tempID":0,"title":"t","desc":"d","files":["a"],"autoThumb":false,"thumb":["b"]})");
}

TEST(PublishRequestRecords, Table) {
  // All four top-level keys are required, as is `settings` in each account. Null is nevertheless a
  // value for `settings`: `[7,"a",null]` reads and is written with null, while an account without
  // the key fails. Keys inside `settings` come out sorted, but the record's own keys follow its
  // fixed order, so `id` precedes `platName` although the input has them reversed. A bad account
  // fails the whole request.
  check_value<PublishRequestBody>(
      "request argument",
      {{R"({"postAccounts":[{"settings":{"b":1,"a":2},"x":0,"platName":"甲","id":-1}],"closeBrowser":true,"syncDraft":false,"headless":true,"extra":1})",
        R"({"headless":true,"syncDraft":false,"closeBrowser":true,"postAccounts":[{"id":-1,"platName":"甲","settings":{"a":2,"b":1}}]})"},
       {R"({"headless":false,"syncDraft":false,"closeBrowser":false,"postAccounts":[]})",
        R"({"headless":false,"syncDraft":false,"closeBrowser":false,"postAccounts":[]})"},
       {R"([true,true,false,[[7,"a",null]]])",
        R"({"headless":true,"syncDraft":true,"closeBrowser":false,"postAccounts":[{"id":7,"platName":"a","settings":null}]})"},
       {"[true,true,false]", "!invalid length 3, expected struct PublishRequestBody with 4 elements"},
       {R"({"headless":false,"syncDraft":false,"postAccounts":[]})", "!missing field `closeBrowser`"},
       {R"({"headless":1,"syncDraft":false,"closeBrowser":false,"postAccounts":[]})", "!expected a boolean"},
       {R"({"headless":"true","syncDraft":false,"closeBrowser":false,"postAccounts":[]})", "!expected a boolean"},
       {R"({"headless":true,"syncDraft":false,"closeBrowser":false,"postAccounts":[{"id":1,"platName":"a"}]})",
        "!missing field `settings`"},
       {R"({"headless":true,"syncDraft":false,"closeBrowser":false,"postAccounts":[{"id":7.0,"platName":"a","settings":1}]})",
        "!floating point"},
       {R"({"headless":true,"syncDraft":false,"closeBrowser":false,"postAccounts":[{"id":"7","platName":"a","settings":1}]})",
        "!invalid type: string"},
       {R"({"headless":true,"syncDraft":false,"closeBrowser":false,"postAccounts":[{"id":9223372036854775808,"platName":"a","settings":1}]})",
        "!invalid value: integer `9223372036854775808`, expected i64"},
       {R"({"headless":true,"syncDraft":false,"closeBrowser":false,"postAccounts":["a"]})",
        "!expected struct PostAccount"}});
}

TEST(PublishRecords, Table) {
  // A null key and an absent one end up alike, both written as null. The id is signed here and
  // reaches down to -9223372036854775808, while `status` stays within 0 to 255.
  check_text<PublishRecord>(
      "PublishRecord",
      {{"{}",
        R"({"id":null,"created_at":null,"updated_at":null,"content_id":null,"publish_type":null,"status":null,"since":null})"},
       {R"({"status":null,"id":-9223372036854775808})",
        R"({"id":-9223372036854775808,"created_at":null,"updated_at":null,"content_id":null,"publish_type":null,"status":null,"since":null})"},
       {R"({"status":256})", "!expected u8"},
       {R"({"status":-1})", "!expected u8"},
       {R"({"status":"1"})", "!expected u8"}});
  // A null list and an empty one are kept apart: `[]` is written back as `[]`, and null or an
  // absent key as null. This record's pager is not the article one: its total is signed and takes
  // -1, its absent members are written as null rather than 0, and an array for it needs all three
  // elements.
  check_text<RecordListResponse>(
      "RecordListResponse",
      {{R"({"list":[]})", R"({"list":[],"pager":null})"},
       {R"({"list":null,"pager":{"total":-1}})", R"({"list":null,"pager":{"total":-1,"size":null,"current":null}})"},
       {"{}", R"({"list":null,"pager":null})"},
       {R"({"pager":[1,2]})", "!invalid length 2, expected struct Pager with 3 elements"}});
  // The count in the length message follows the record's number of fields, so adding or removing a
  // field changes the expected text.
  check_text<RecordInfo>("RecordInfo",
                         {{R"({"identity_confidence":0.5})", "!invalid type: floating point `0.5`, expected i64"},
                          {R"({"publish_type":256})", "!expected u8"},
                          {R"({"metrics_initialized":"true"})", "!expected a boolean"},
                          {"[1,null]", "!invalid length 2, expected struct RecordInfo with 44 elements"}});
  // A null `setting` has to leave the member without a value, which the written text could not
  // show, since both would read as null. Hence the member itself is looked at.
  auto info = json::read_text<RecordInfo>(R"({"setting":null,"account":{"b":1,"a":2}})");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->setting.has_value());
  EXPECT_EQ(json::to_json_text(*info->account), R"({"a":2,"b":1})");
}

TEST(IdentityRecords, Table) {
  // `confidence` is an integer: 85 passes, and both 0.85 and 85.0 fail, so a sender that writes
  // whole numbers with a fraction part is refused. The two ids and `work_url` may be absent, but
  // `verified` may not, and false does not stand in for it.
  check_text<IdentityCandidate>(
      "IdentityCandidate",
      {{R"({"work_id":"w","confidence":85,"source":"s","verifiable":true,"verified":false})",
        R"({"id":null,"record_info_id":null,"work_id":"w","work_url":null,"confidence":85,"source":"s","verifiable":true,"verified":false})"},
       {R"({"work_id":"w","confidence":0.85,"source":"s","verifiable":true,"verified":false})",
        "!floating point `0.85`"},
       {R"({"work_id":"w","confidence":85.0,"source":"s","verifiable":true,"verified":false})", "!floating point"},
       {R"({"work_id":"w","confidence":1,"source":"s","verifiable":true})", "!missing field `verified`"},
       {"[1,2,\"w\"]", "!struct IdentityCandidate with 8 elements"}});
  // Only the timestamp is required. The metrics keep null when absent, so a number that was not
  // given stays distinct from a zero.
  check_text<MetricHistoryPoint>(
      "MetricHistoryPoint",
      {{R"({"timestamp":"t"})",
        R"({"timestamp":"t","read_num":null,"comment_num":null,"share_num":null,"collect_num":null,"like_num":null})"},
       {R"({"read_num":1})", "!missing field `timestamp`"},
       {R"(["t",1,2,3,4])", "!struct MetricHistoryPoint with 6 elements"}});
  // `pages_scanned`, `scan_exhausted` and `duration_ms` become 0, false and 0 when absent, unlike
  // their optional neighbours, which stay null. Null is refused for `pages_scanned`. Five elements
  // that end with the required outcome are still too few, although the same fields given by key
  // would read.
  check_text<SyncAttempt>(
      "SyncAttempt",
      {{R"({"outcome":"ok"})",
        R"({"id":null,"record_info_id":null,"platform":null,"job_type":null,"outcome":"ok","pages_scanned":0,"scan_exhausted":false,"duration_ms":0,"error_kind":null,"error_code":null,"http_status":null,"message":null,"attempted_at":null})"},
       {R"({"outcome":"ok","pages_scanned":null})", "!invalid type: null, expected i64"},
       {R"({"job_type":"metrics"})", "!missing field `outcome`"},
       {R"([1,2,"p","j","ok"])", "!invalid length 5, expected struct SyncAttempt with 13 elements"}});
  // All five keys are required, but their contents are barely limited: empty texts and a negative
  // version pass. An absent `ack_unverified` is a failure and is not taken as false. Ids given as
  // text are not converted.
  check_value<IdentityBindRequest>(
      "bind argument",
      {{R"({"expected_version":-3,"ack_unverified":false,"candidate_id":9,"work_url":"","work_id":"","x":1})",
        R"({"work_id":"","work_url":"","candidate_id":9,"ack_unverified":false,"expected_version":-3})"},
       {R"(["w","u",1,true,2])",
        R"({"work_id":"w","work_url":"u","candidate_id":1,"ack_unverified":true,"expected_version":2})"},
       {R"(["w","u",1,true])", "!invalid length 4, expected struct IdentityBindRequest with 5 elements"},
       {R"({"work_id":"w","work_url":"u","candidate_id":1,"expected_version":2})", "!missing field `ack_unverified`"},
       {R"({"work_id":"w","work_url":null,"candidate_id":1,"ack_unverified":true,"expected_version":2})",
        "!invalid type: null"},
       {R"({"work_id":"w","work_url":"u","candidate_id":"1","ack_unverified":true,"expected_version":2})",
        "!invalid type: string"},
       {R"({"work_id":"w","work_url":"u","candidate_id":9223372036854775808,"ack_unverified":true,"expected_version":2})",
        "!invalid value: integer `9223372036854775808`, expected i64"}});
}

TEST(DataTransferRecords, Table) {
  // `errors` may be null and stays so, distinct from an empty list, but in an array its place must
  // be filled: five elements fail and six pass. The other fields are required, and with several
  // missing the first in order, `file_path`, is named. `processing_time` is text, so the number 12
  // is refused.
  check_text<MultiTableResult>(
      "MultiTableResult",
      {{R"({"errors":[],"processing_time":"1.2s","total_records":9,"processed_tables":2,"total_tables":-3,"file_path":"/f"})",
        R"({"file_path":"/f","total_tables":-3,"processed_tables":2,"total_records":9,"processing_time":"1.2s","errors":[]})"},
       {R"({"file_path":"/f","total_tables":1,"processed_tables":1,"total_records":1,"processing_time":"t","errors":null})",
        R"({"file_path":"/f","total_tables":1,"processed_tables":1,"total_records":1,"processing_time":"t","errors":null})"},
       {R"(["/f",1,1,1,"t"])", "!invalid length 5, expected struct MultiTableResult with 6 elements"},
       {R"(["/f",1,1,1,"t",["e"]])",
        R"({"file_path":"/f","total_tables":1,"processed_tables":1,"total_records":1,"processing_time":"t","errors":["e"]})"},
       {R"({"file_path":"/f","total_tables":1,"processed_tables":1,"total_records":1,"processing_time":12})",
        "!expected a string"},
       {R"({"file_path":"/f","total_tables":1,"processed_tables":1,"total_records":12.0,"processing_time":"t"})",
        "!floating point"},
       {R"({"processed_tables":1})", "!missing field `file_path`"},
       {R"({"file_path":"/f","total_tables":1,"processed_tables":1,"total_records":1,"processing_time":"t","errors":[null]})",
        "!expected a string"}});
}

TEST(DashboardRecords, Table) {
  const char* dash_default =
      R"({"article_data":{"count":0,"published":0,"new_week":0,"pub_week":0},"account_data":{"count":0,"logged":0,"plat_count":0},"publish_data":{"count":0,"success":0,"part_success":0,"failed":0},"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0}})";
  // The default-built value and the two empty inputs below must write the same text. This ties the
  // members' initial values to the defaults used when reading.
  EXPECT_EQ(json::to_json_text(DashboardData{}), dash_default);
  // Defaults apply at each level: with `{"count":3}` for the account data, its other two counts
  // and the three other groups are still zero. Null does not count as absent, neither for a group
  // nor for a number in it. 1e3 fails although it equals 1000, since the exponent makes it a
  // floating point number.
  check_text<DashboardData>(
      "DashboardData",
      {{"{}", dash_default},
       {"[]", dash_default},
       {R"({"account_data":{"count":3}})",
        R"({"article_data":{"count":0,"published":0,"new_week":0,"pub_week":0},"account_data":{"count":3,"logged":0,"plat_count":0},"publish_data":{"count":0,"success":0,"part_success":0,"failed":0},"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0}})"},
       {R"({"article_data":null})", "!invalid type: null, expected struct ArticleDash"},
       {R"({"publish_data":{"failed":9223372036854775808}})", "!expected i64"},
       {R"({"record_data":{"like_num":2.0}})", "!floating point"},
       {R"({"record_data":{"like_num":1e3}})", "!floating point"},
       {R"({"record_data":{"like_num":"3"}})", "!invalid type: string"},
       {R"({"record_data":{"like_num":null}})", "!invalid type: null"}});
  // An array may stop early because the fields have defaults: `[1,2]` leaves the third at 0. It
  // may not run over.
  check_text<AccountDash>("AccountDash", {{"[1,2]", R"({"count":1,"logged":2,"plat_count":0})"},
                                          {R"({"count":-5,"logged":9223372036854775807})",
                                           R"({"count":-5,"logged":9223372036854775807,"plat_count":0})"},
                                          {"[1,2,3,4]", "!trailing characters"}});
  // Defaults reach into list elements too: a chart point with only `like_num` gets an empty date
  // and zeros. The date is text, and 20240501 given as a number is not converted.
  check_text<OverviewData>(
      "OverviewData",
      {{"{}",
        R"({"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0},"chart_data":[]})"},
       {R"({"chart_data":[{"like_num":1}]})",
        R"({"record_data":{"read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":0},"chart_data":[{"date":"","read_num":0,"comment_num":0,"share_num":0,"collect_num":0,"like_num":1}]})"},
       {R"({"chart_data":null})", "!invalid type: null, expected a sequence"},
       {R"({"chart_data":[{"date":20240501}]})", "!expected a string"}});
}

TEST(WebhookAndStyleRecords, Table) {
  // `enabled` and `provider` are required, `url` and `secret` fall back to empty texts, and `id`
  // is optional. So three elements are the shortest array that reads: `[null,true,"p"]` passes and
  // `[null,true]` fails. Of two missing required keys, `enabled` is named first.
  check_text<WebhookConfig>(
      "WebhookConfig",
      {{R"({"provider":"p","enabled":true})", R"({"id":null,"enabled":true,"provider":"p","url":"","secret":""})"},
       {R"({"enabled":true,"provider":"p","url":null})", "!invalid type: null, expected a string"},
       {R"({"id":-1,"enabled":true,"provider":"p"})", "!expected u64"},
       {R"({"id":18446744073709551615,"enabled":false,"provider":"p","secret":"s"})",
        R"({"id":18446744073709551615,"enabled":false,"provider":"p","url":"","secret":"s"})"},
       {R"({"url":"u"})", "!missing field `enabled`"},
       {R"([null,true,"p"])", R"({"id":null,"enabled":true,"provider":"p","url":"","secret":""})"},
       {R"([null,true])", "!invalid length 2, expected struct WebhookConfig with 5 elements"}});
  // The body to be saved is stricter than the config above: `url` and `secret` have no fallback
  // here and must be given. It has no `id` field, so `"id":4` is skipped and does not appear in
  // the output.
  check_value<SaveWebhookConfigBody>(
      "webhook body argument",
      {{R"({"id":4,"secret":"s","url":"u","provider":"p","enabled":false})",
        R"({"enabled":false,"provider":"p","url":"u","secret":"s"})"},
       {R"({"enabled":true,"provider":"p","url":"u"})", "!missing field `secret`"},
       {R"({"enabled":"true","provider":"p","url":"u","secret":"s"})",
        "!invalid type: string \"true\", expected a boolean"},
       {R"([true,"p","u"])", "!invalid length 3, expected struct SaveWebhookConfigBody with 4 elements"},
       {R"([true,"p","u","s",1])", "!invalid length 5"},
       {"null", "!expected struct SaveWebhookConfigBody"}});
  // Even `[]` reads here, with null for both ids and an empty style text. The ids are signed, so
  // -2 passes and 9223372036854775808 does not fit.
  check_text<EditorStyleConfig>("EditorStyleConfig",
                                {{"{}", R"({"id":null,"user_id":null,"custom_css":""})"},
                                 {"[]", R"({"id":null,"user_id":null,"custom_css":""})"},
                                 {R"([1,-2,"a{}"])", R"({"id":1,"user_id":-2,"custom_css":"a{}"})"},
                                 {R"({"custom_css":null})", "!invalid type: null, expected a string"},
                                 {R"({"id":9223372036854775808})", "!expected i64"}});
  EXPECT_EQ(json::to_json_text(SaveEditorStyleBody{"p{color:red}"}), R"({"custom_css":"p{color:red}"})");
  check_text<PandocOutputAck>("PandocOutputAck", {{"{}", R"({"path":null})"},
                                                  {"[]", R"({"path":null})"},
                                                  {R"({"path":null})", R"({"path":null})"},
                                                  {R"({"path":"/o.docx"})", R"({"path":"/o.docx"})"},
                                                  {R"({"path":1})", "!expected a string"}});
}

TEST(ImageHostingRecords, Table) {
  // The full default text, shared by the cases below. The credential members do not appear in it,
  // because they are left out when they have no value; only the `*_configured` flags are always
  // written.
  const char* defaults =
      R"({"enabled":false,"provider":"github","github":{"owner":"","repo":"","branch":"main","path_prefix":"","custom_domain":"","use_jsdelivr":false,"token_configured":false},"s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"","force_path_style":false,"access_key_configured":false,"secret_configured":false},"smms":{"token_configured":false},"picgo":{"base_url":"http://127.0.0.1:36677"}})";
  EXPECT_EQ(json::to_json_text(default_image_hosting_config()), defaults);
  // An empty text is a given value: `provider` stays empty instead of becoming `github`, and an
  // empty `token` is written back. A null credential is dropped from the output, as is a null
  // `clear_credentials`, while false is kept and written last. With `secret_access_key` given, its
  // key appears but `secret_configured` stays false, so the flag is read on its own and not
  // derived.
  check_text<ImageHostingConfig>(
      "ImageHostingConfig",
      {{"{}", defaults},
       {"[]", defaults},
       {R"({"github":{"owner":"o"},"provider":"","clear_credentials":null,"x":{"y":1}})",
        R"({"enabled":false,"provider":"","github":{"owner":"o","repo":"","branch":"main","path_prefix":"","custom_domain":"","use_jsdelivr":false,"token_configured":false},"s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"","force_path_style":false,"access_key_configured":false,"secret_configured":false},"smms":{"token_configured":false},"picgo":{"base_url":"http://127.0.0.1:36677"}})"},
       {R"({"clear_credentials":false,"smms":{"token":"","token_configured":true},"s3":{"session_token":null,"secret_access_key":"k"},"github":{"token":null,"token_configured":true}})",
        R"({"enabled":false,"provider":"github","github":{"owner":"","repo":"","branch":"main","path_prefix":"","custom_domain":"","use_jsdelivr":false,"token_configured":true},"s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"","force_path_style":false,"secret_access_key":"k","access_key_configured":false,"secret_configured":false},"smms":{"token":"","token_configured":true},"picgo":{"base_url":"http://127.0.0.1:36677"},"clear_credentials":false})"},
       {R"([true,"s3",{},{},{},{"base_url":""},true])",
        R"({"enabled":true,"provider":"s3","github":{"owner":"","repo":"","branch":"main","path_prefix":"","custom_domain":"","use_jsdelivr":false,"token_configured":false},"s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"","force_path_style":false,"access_key_configured":false,"secret_configured":false},"smms":{"token_configured":false},"picgo":{"base_url":""},"clear_credentials":true})"},
       {R"([true,"s3",{},{},{},{},true,1])", "!trailing characters"},
       {R"({"enabled":null})", "!invalid type: null, expected a boolean"},
       {R"({"enabled":1})", "!expected a boolean"},
       {R"({"github":null})", "!expected struct GithubImageHostingConfig"},
       {R"({"picgo":{"base_url":null}})", "!expected a string"},
       {R"({"smms":{"token":"a","token":"b"}})", "!duplicate field `token`"}});
  // Reading from a parsed value fills the nested defaults in the same way: an empty `picgo` object
  // still gets its base address, and only the credential that was given is added.
  check_value<ImageHostingConfig>(
      "image hosting argument",
      {{R"({"enabled":"true"})", "!expected a boolean"},
       {R"({"s3":{"access_key_id":"AK"},"picgo":{}})",
        R"({"enabled":false,"provider":"github","github":{"owner":"","repo":"","branch":"main","path_prefix":"","custom_domain":"","use_jsdelivr":false,"token_configured":false},"s3":{"endpoint":"","region":"","bucket":"","path_prefix":"","custom_domain":"","force_path_style":false,"access_key_id":"AK","access_key_configured":false,"secret_configured":false},"smms":{"token_configured":false},"picgo":{"base_url":"http://127.0.0.1:36677"}})"}});
  // The trailing `at` in the length message pins the singular `1 element`; without it, a wrong `1
  // elements` would match too.
  check_text<ImageHostingTestResult>(
      "ImageHostingTestResult", {{R"({"url":"https://i/1.png","x":1})", R"({"url":"https://i/1.png"})"},
                                 {"{}", "!missing field `url`"},
                                 {"[]", "!invalid length 0, expected struct ImageHostingTestResult with 1 element at"},
                                 {R"({"url":null})", "!expected a string"}});
}

TEST(ShellResults, Writers) {
  // `supported` starts out true while `installed` starts out false, so a status nobody filled in
  // reads as possible but not present.
  EXPECT_EQ(json::to_json_text(PandocStatus{}), R"({"installed":false,"path":null,"supported":true})");
  EXPECT_EQ(json::to_json_text(PandocStatus{true, "/home/u/.Velmora/bin/pandoc", true}),
            R"({"installed":true,"path":"/home/u/.Velmora/bin/pandoc","supported":true})");
  EXPECT_EQ(json::to_json_text(KbConnectionInfo{}), R"({"ready":false,"port":null,"master_key_set":false})");
  EXPECT_EQ(json::to_json_text(KbConnectionInfo{true, 18080, true}),
            R"({"ready":true,"port":18080,"master_key_set":true})");
  // Having nothing pending is written as the JSON text null, so the caller still gets valid JSON
  // rather than an empty text.
  EXPECT_EQ(pending_save_to_json(std::nullopt), "null");
  // The braces build an object from key and value pairs; the tree keeps its keys sorted, so `a`
  // comes before `b` whatever the order of insertion.
  EXPECT_EQ(pending_save_to_json(nlohmann::json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  // `close_to_tray` is true by default, unlike `autostart`, so these two flags cannot share one
  // zero-initialised start.
  EXPECT_EQ(json::to_json_text(AppSettings{}), R"({"theme":"system","autostart":false,"close_to_tray":true})");
  EXPECT_EQ(json::to_json_text(SystemInfo{"Unknown", "Unknown", "h", "x86_64", 8}),
            R"({"os_name":"Unknown","os_version":"Unknown","hostname":"h","arch":"x86_64","cpu_count":8})");
  EXPECT_EQ(serialize_server_status(ServerStatus{}), R"({"logged_in":false,"port":null,"chrome":null,"edge":null})");
  EXPECT_EQ(serialize_kb_state(KbState{true, 18081}), R"({"ready":true,"port":18081})");
  // Absent and null both mean no value, while an explicit false is kept:
  // `{"theme":null,"close_to_tray":false}` sets one field only. By position all three places are
  // needed, so two elements fail where three nulls pass.
  check_value<UpdateSettingsInput>(
      "settings input",
      {{"{}", R"({"theme":null,"autostart":null,"close_to_tray":null})"},
       {R"({"theme":null,"close_to_tray":false})", R"({"theme":null,"autostart":null,"close_to_tray":false})"},
       {"[null,null,null]", R"({"theme":null,"autostart":null,"close_to_tray":null})"},
       {R"({"autostart":"true"})", "!invalid type: string \"true\", expected a boolean"},
       {R"(["dark",true])", "!invalid length 2, expected struct UpdateSettingsInput with 3 elements"},
       {"1", "!expected struct UpdateSettingsInput"}});
}

TEST(ReportLines, KeySets) {
  // One line holding all the keys at once. The assertion has to come before the members are used,
  // since a failed read has no value to look into.
  auto backend = read_backend_report(
      R"({"pid":42,"login":true,"auth":"t","port":8910,"code":0,"msg":"","chrome":"/c","edge":"/e","version":"v1"})");
  ASSERT_TRUE(backend.has_value()) << backend.error();
  EXPECT_EQ(backend->port, 8910);
  EXPECT_EQ(backend->chrome, "/c");
  // A port given as text is refused and not parsed. The message is searched for a part only, so
  // wording around the expected type may change without breaking the check.
  auto bad = read_backend_report(R"({"port":"8910"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("expected u16"), std::string::npos) << bad.error();
  auto other_type = read_backend_report(R"({"login":"yes"})");
  ASSERT_FALSE(other_type.has_value());
  EXPECT_NE(other_type.error().find("expected a boolean"), std::string::npos) << other_type.error();
  // The line carries `chrome` and `home` besides the port, and such keys must not make the read
  // fail.
  auto kb = read_kb_report(R"({"auth":"t","port":18080,"pid":7,"home":"/h","version":"v","chrome":"x"})");
  ASSERT_TRUE(kb.has_value()) << kb.error();
  EXPECT_EQ(kb->port, 18080);
}

}  // namespace
}  // namespace velmora::shell
