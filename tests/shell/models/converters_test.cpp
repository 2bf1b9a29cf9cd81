// The conversions from the backend's records into what the page receives,
// and the status and kind codecs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "shell/models/account.hpp"
#include "shell/models/article.hpp"
#include "shell/models/notification.hpp"
#include "shell/models/platform.hpp"
#include "shell/models/publish_record.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;

// A JSON value as the backend's text gives it (so that -0 and 5.0 keep
// their forms), or none for the text "absent".
std::optional<json::RawValue> value_of(const char* text) {
  // An absent value never reaches the parser. It becomes an empty optional, which is how the
  // converters are handed a key that was not sent.
  if (std::string_view(text) == "absent") return std::nullopt;
  auto v = json::read_text<std::optional<json::RawValue>>(text);
  // `ASSERT_TRUE` expands to a plain `return;`, which does not compile in a function returning a
  // value. This check is therefore an `EXPECT`, and a text that fails to parse is reported and
  // then goes on as an empty optional.
  EXPECT_TRUE(v.has_value()) << text;
  // There are two layers here. `v` tells whether the read succeeded, and `*v` is the optional it
  // produced.
  return v ? *v : std::nullopt;
}

// An id may come as a JSON number or as a string of digits, and both stop at the 64-bit unsigned
// limit: 18446744073709551615 is taken, one more gives none. A string may carry a leading plus or
// zeros ("+12" and "0012" are both 12), but no spaces, minus sign or separators. A number must be
// written as a plain non-negative integer, so 12.0, 1e3 and even -0 give none. This is why the
// cases go through the raw value and not a parsed number.
TEST(Converters, IdFromJsonValue) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"12", 12},
      {R"("12")", 12},
      {R"("+12")", 12},
      {R"("0012")", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {R"("18446744073709551615")", 18446744073709551615ull},
      {R"("18446744073709551616")", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {R"("-1")", std::nullopt},
      {"12.0", std::nullopt},
      {"5.0", std::nullopt},
      {"1e3", std::nullopt},
      {R"("12 ")", std::nullopt},
      {R"(" 12")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-")", std::nullopt},
      {R"("1_0")", std::nullopt},
      {R"("１２")", std::nullopt},  // full-width digits
      {"true", std::nullopt},
      {"[12]", std::nullopt},
      {R"({"v":12})", std::nullopt},
      {"null", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(id_from_json_value(value_of(c.value)), c.id) << c.value;
}

// A string gives its decoded content without quotes, while other values give their JSON text.
// Objects come out compact with sorted keys, so {"b":1,"a":...} starts with "a". An empty string
// is still a text, and only null and absent give none.
TEST(Converters, JsonValueToText) {
  struct Case {
    const char* value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("a\"b\n中")", "a\"b\n中"},
      {R"("")", ""},
      {"5", "5"},
      {"-7", "-7"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"false", "false"},
      {R"({"b":1,"a":[1,"x",null]})", R"({"a":[1,"x",null],"b":1})"},
      {"[]", "[]"},
      {"null", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value_to_text(value_of(c.value)), c.text) << c.value;
}

// Platform fields are lifted out of the nested record into the item, and a null category list
// turns into an empty one.
TEST(Converters, AccountItemFromRaw) {
  auto raw = json::read_text<AccountRaw>(
      R"({"id":1,"updated_at":"gone","platform":{"name":"P","icon":null,"plat_type":"video","id":9},"categories":null})");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  AccountItem item = account_item_from_raw(std::move(*raw));
  EXPECT_EQ(item.platform_name, "P");
  EXPECT_FALSE(item.platform_icon.has_value());
  EXPECT_EQ(item.plat_type, "video");
  EXPECT_TRUE(item.categories.empty());
  // "gone" appears in the input only as the value of `updated_at`, so not finding it in the output
  // shows that the field was dropped, whatever its key would have been called.
  EXPECT_EQ(json::to_json_text(item).find("gone"), std::string::npos);
  EXPECT_TRUE(account_items_from_raw(std::nullopt).empty());
}

// The cover comes from the first source that applies. A non-empty own cover wins for any type,
// even type 3. Next is the first thumb, taken even when it is "", provided the list is not empty.
// After that the type decides: type 1 with `autoThumb` on looks only in the markdown and gives
// none if it finds no local image, without falling back to the files. Type 3 gives none, and the
// remaining cases take the first file.
TEST(Converters, ArticleCoverRule) {
  struct Case {
    const char* name;
    const char* raw;
    std::optional<std::string> cover;
  };
  const Case cases[] = {
      {"own cover wins", R"({"cover":"c","publish_type":3,"publish_data":{"thumb":["t"],"files":["f"]}})", "c"},
      {"empty cover gives way to thumb", R"({"cover":"","publish_data":{"thumb":["t","u"]}})", "t"},
      {"first thumb even when empty", R"({"publish_data":{"thumb":[""],"files":["f"]}})", ""},
      {"empty thumb list counts as absent", R"({"publish_data":{"thumb":[],"files":["f"]}})", "f"},
      {"type 1 auto: markdown image",
       R"j({"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![x](a.png)","files":["f"]}})j", "a.png"},
      {"type 1 auto: no local image ends the rule",
       R"j({"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![x](https://w/a.png)","files":["f"]}})j",
       std::nullopt},
      {"type 1 auto without markdown", R"({"publish_type":1,"publish_data":{"autoThumb":true,"files":["f"]}})",
       std::nullopt},
      {"type 1 without auto: files",
       R"j({"publish_type":1,"publish_data":{"autoThumb":false,"markdown":"![x](a.png)","files":["f"]}})j", "f"},
      {"type 1, auto absent: files", R"({"publish_type":1,"publish_data":{"files":["f"]}})", "f"},
      {"type 3: none", R"({"publish_type":3,"publish_data":{"files":["f"]}})", std::nullopt},
      {"type 2: first file", R"({"publish_type":2,"publish_data":{"files":["f","g"]}})", "f"},
      {"no type: first file", R"({"publish_data":{"files":["f","g"]}})", "f"},
      {"no files", R"({"publish_data":{"files":[]}})", std::nullopt},
      {"no publish data", R"({"cover":null})", std::nullopt},
      {"auto markdown outside type 1",
       R"j({"publish_type":0,"publish_data":{"autoThumb":true,"markdown":"![x](a.png)"}})j", std::nullopt},
  };
  for (const auto& c : cases) {
    auto raw = json::read_text<ArticleRaw>(c.raw);
    // The row's result is dereferenced on the next line, so a failed read has to end the test here
    // and not just be noted.
    ASSERT_TRUE(raw.has_value()) << c.name << ": " << raw.error();
    EXPECT_EQ(article_item_from_raw(std::move(*raw)).cover, c.cover) << c.name;
  }
}

// One article goes through both conversions. The list item merges the publish data with the
// article's own texts, while the detail leaves them apart.
TEST(Converters, ArticleItemTitlesAndDetail) {
  // The publish data has an empty title and no `desc` at all, so the two fields take different
  // branches of the fallback: an empty text counts as given, a missing key does not.
  auto raw = json::read_text<ArticleRaw>(
      R"({"id":4,"title":"own","desc":"od","pub_hash":"h","status":1,"publish_status":2,"publish_type":1,
          "publish_data":{"title":"","content":"c","autoThumb":true,"syncDraft":true,"headless":true,"markdown":"m"}})");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  // The first conversion moves from the record, so the second needs a copy taken beforehand.
  ArticleRaw copy = *raw;
  ArticleItem item = article_item_from_raw(std::move(*raw));
  EXPECT_EQ(item.title, "");   // the publish data's title wins, even empty
  EXPECT_EQ(item.desc, "od");  // absent there: the article's own
  // Comparing the whole text also fixes which keys leave the backend's record. `content`,
  // `autoThumb`, `syncDraft` and `headless` are not passed on, and missing ones such as `files`
  // are written as null. `desc` stays null here although the article has "od", because the detail
  // does not fall back.
  EXPECT_EQ(
      json::to_json_text(article_detail_from_raw(std::move(copy))),
      R"({"id":4,"publish_type":1,"status":1,"publish_data":{"title":"","desc":null,"files":null,"thumb":null,"markdown":"m"}})");
  // Without publish data the key holds null, not an object full of nulls.
  EXPECT_EQ(json::to_json_text(article_detail_from_raw(ArticleRaw{})),
            R"({"id":null,"publish_type":null,"status":null,"publish_data":null})");
}

// The page number and size in the reply come from the request and not from the backend's pager:
// with `current` 9 and no page asked for, the reply says page 1. Missing parameters become 1 and
// 20, but a given 0 is kept. Only `total` is taken from the pager, and it is 0 when the pager or
// its total is missing. A missing list is written as an empty one.
TEST(Converters, ArticlePageBuilder) {
  struct Case {
    const char* data;
    // The page number comes first, then the page size. `{}` leaves both unset.
    PageParams page;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"list":[]})", {}, R"({"list":[],"total":0,"page":1,"page_size":20})"},
      {R"({"list":[],"pager":null})", {3, 50}, R"({"list":[],"total":0,"page":3,"page_size":50})"},
      {R"({"pager":{}})", {0, std::nullopt}, R"({"list":[],"total":0,"page":0,"page_size":20})"},
      {R"({"pager":{"total":18446744073709551615,"current":9},"list":[{"id":1}]})",
       {std::nullopt, 1},
       R"({"list":[{"id":1,"title":null,"desc":null,"cover":null,"status":null,"publish_status":null,"publish_type":null,"created_at":null,"updated_at":null}],"total":18446744073709551615,"page":1,"page_size":1})"},
  };
  for (const auto& c : cases) {
    auto data = json::read_text<ArticleListData>(c.data);
    ASSERT_TRUE(data.has_value()) << c.data << ": " << data.error();
    EXPECT_EQ(json::to_json_text(article_page_from(std::move(*data), c.page)), c.reply) << c.data;
  }
}

TEST(Converters, FirstMarkdownImageUrl) {
  struct Case {
    const char* md;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"![a](https://x/a.png) ![b]( C:/img/c.png )", "C:/img/c.png"},
      {"![a](http://x) ![b](https://y) ![c](data:image/png;base64,x)", std::nullopt},
      {"![a](HTTP://X/a.png)", "HTTP://X/a.png"},
      {"![a](b.png", std::nullopt},
      {"![a] no link", std::nullopt},
      {"![a](   ) ![b](ok.png)", "ok.png"},
      {"![ then words [link](local.png)", "local.png"},
      {"[![img](img/p.png)](https://w)", "img/p.png"},
      {"no image at all", std::nullopt},
      {"", std::nullopt},
      {"![a](\u3000\t图片/封面.png\u00a0\n)", "图片/封面.png"},  // Unicode white space trimmed
      {"![a](x.png \"title\")", "x.png \"title\""},
      {"![a](![b](c.png)", "![b](c.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_markdown_image_url(c.md), c.url) << c.md;
}

TEST(Converters, PlatformAndPlatSetItems) {
  // `login_path` and `created_at` are set here only to show that they do not reach the page. The
  // other keys were not sent and are written as null.
  auto platform = json::read_text<PlatformRaw>(R"({"id":5,"login_path":"/l","created_at":"c"})");
  ASSERT_TRUE(platform.has_value());
  EXPECT_EQ(
      json::to_json_text(platform_item_from_raw(std::move(*platform))),
      R"({"id":5,"name":null,"plat_type":null,"icon":null,"status":null,"article":null,"graph_text":null,"video":null})");
  // `name` and `icon` are the expected `platform_name` and `platform_icon`. A null platform, a
  // missing one and one without these keys all leave them empty.
  struct Case {
    const char* raw;
    std::optional<std::string> name, icon;
  };
  const Case cases[] = {
      {R"({"platform":null})", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {R"({"platform":{"name":"P"}})", "P", std::nullopt},
      {R"({"platform":{"name":"P","icon":"i"}})", "P", "i"},
      {R"({"platform":[1,"c","u","P","t","i"]})", std::nullopt, std::nullopt},  // too short: not read
  };
  for (const auto& c : cases) {
    auto raw = json::read_text<PlatSetRaw>(c.raw);
    // A row counts as an expected failure when its text contains a "[". A new row that uses an
    // array in a valid place would be taken for a failure too, so it would need another mark.
    if (std::string_view(c.raw).find('[') != std::string_view::npos) {
      EXPECT_FALSE(raw.has_value()) << c.raw;
      continue;
    }
    ASSERT_TRUE(raw.has_value()) << c.raw << ": " << raw.error();
    PlatSetItem item = plat_set_item_from_raw(std::move(*raw));
    EXPECT_EQ(item.platform_name, c.name) << c.raw;
    EXPECT_EQ(item.platform_icon, c.icon) << c.raw;
  }
  EXPECT_TRUE(plat_set_items_from_raw(std::nullopt).empty());
  // `Json()` is a JSON null. It leaves `setting` out of the body just as an unset optional does in
  // the next check, and no `"setting":null` is sent.
  EXPECT_EQ(json::to_json_text(plat_set_body("n", "d", 1, Json())),
            R"({"name":"n","description":"d","platform_id":1})");
  EXPECT_EQ(json::to_json_text(plat_set_body("n", "d", 1, std::nullopt)),
            R"({"name":"n","description":"d","platform_id":1})");
  // This setting is a JSON string whose content happens to look like an object. It is sent as that
  // string, with its quotes escaped, and is not parsed into an object.
  EXPECT_EQ(json::to_json_text(plat_set_body("n", "d", 1, Json("{\"a\":1}"))),
            R"({"name":"n","description":"d","platform_id":1,"setting":"{\"a\":1}"})");
}

// ---- status and kind codecs ---------------------------------------------

TEST(Codecs, Statuses) {
  struct Case {
    const char* in;
    const char* out;  // written back, or "!" and a part of the failure
  };
  const Case identity[] = {
      {R"("CONFIRMED")", R"("CONFIRMED")"},
      {R"("RETRY_WAIT")", R"("RETRY_WAIT")"},
      {R"("confirmed")", R"("UNKNOWN")"},
      {R"("DUE")", R"("UNKNOWN")"},
      {R"("UNKNOWN")", R"("UNKNOWN")"},
      {R"("")", R"("UNKNOWN")"},
      {R"("\u0050ENDING")", R"("PENDING")"},
      {R"({"AMBIGUOUS":null})", R"("AMBIGUOUS")"},
      {R"( { "x" : null } )", R"("UNKNOWN")"},
      {"null", "null"},
      {"3", "!expected value at line 1 column 1"},
      {"true", "!expected value"},
      {R"(["PENDING"])", "!expected value"},
      {"{}", "!expected value"},
      {R"({"PENDING":1})", "!invalid type: integer `1`, expected unit variant"},
      {R"({"PENDING":null,"DUE":null})", "!expected value"},
      {R"({"PENDING":null)", "!EOF"},
  };
  // Reading into an optional is what lets the null row succeed and be written back as null. The
  // `ASSERT`s inside the helper return from the helper only, so a failing row does not stop the
  // later ones.
  for (const auto& c : identity)
    test_cases::expect_outcome(json::read_text<std::optional<IdentityStatus>>(c.in), c.out, c.in,
                               [](const auto& v) { return json::to_json_text(v); });
  // The same rules hold for the second status set, read here without an optional. "CONFIRMED" is a
  // valid identity status but is unlisted in this one, so it reads as Unknown.
  const std::pair<const char*, MetricsStatus> metrics[] = {
      {R"({"FRESH":null})", MetricsStatus::Fresh},   {R"("DELETED_OR_PRIVATE")", MetricsStatus::DeletedOrPrivate},
      {R"("WAITING_ID")", MetricsStatus::WaitingId}, {R"("CONFIRMED")", MetricsStatus::Unknown},
      {R"("fresh")", MetricsStatus::Unknown},
  };
  for (const auto& [in, want] : metrics) {
    auto r = json::read_text<MetricsStatus>(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  EXPECT_EQ(json::to_json_text(MetricsStatus::RateLimited), R"("RATE_LIMITED")");
}

// Unlike the statuses, a kind has no fallback: a name outside the four, or one in another case
// such as "Info", fails the entry. The object form with a single null-valued key is still
// accepted.
TEST(Codecs, NotificationKindAndEntries) {
  struct Case {
    Json entry_kind;
    const char* out;  // the kind's text, or "!" and a part of the failure
  };
  const Case cases[] = {
      {"info", "info"},
      {"error", "error"},
      {{{"warning", nullptr}}, "warning"},
      {"Info", "!unknown variant `Info`, expected one of `info`, `success`, `warning`, `error`"},
      {"fatal", "!unknown variant `fatal`"},
      {Json::object(), "!invalid value: map, expected map with a single key"},
      {{{"info", nullptr}, {"error", nullptr}}, "!expected map with a single key"},
      {{{"info", 1}}, "!expected unit variant"},
      {{{"Info", nullptr}}, "!unknown variant `Info`"},
      {1, "!invalid type: integer `1`, expected string or map"},
      {Json::array({"info"}), "!expected string or map"},
      {nullptr, "!expected string or map"},
  };
  for (const auto& c : cases) {
    // The other fields are valid in every row, so a failure can only come from the kind.
    Json entry = {{"id", "a"}, {"kind", c.entry_kind}, {"title", "t"}, {"timestamp", 1}, {"read", false}};
    test_cases::expect_outcome(notification_from_value(entry), c.out, c.entry_kind.dump(),
                               [](const Notification& n) { return std::string(serialize_notif_kind(n.kind)); });
  }
  // Entries: object form only; each key by its type.
  struct EntryCase {
    Json entry;
    const char* out;
  };
  // nlohmann builds an object from a braced list of pairs that start with a text, so rows that
  // need a sequence say `Json::array`. In the accepted rows, `extra` is dropped, a null `body` is
  // written as null, and absent `event_type` and `data` are left out. 9223372036854775808 is 2^63,
  // one past the largest signed 64-bit value. With both `id` and `timestamp` missing, `id` is the
  // one reported.
  const EntryCase entries[] = {
      {{{"read", true},
        {"timestamp", -5},
        {"title", "标题"},
        {"kind", "success"},
        {"id", "x"},
        {"body", nullptr},
        {"extra", 1}},
       R"({"id":"x","kind":"success","title":"标题","body":null,"timestamp":-5,"read":true})"},
      {{{"id", "x"},
        {"kind", "info"},
        {"title", "t"},
        {"body", "b"},
        {"event_type", "e"},
        {"data", "{}"},
        {"timestamp", 1},
        {"read", false}},
       R"({"id":"x","kind":"info","title":"t","body":"b","event_type":"e","data":"{}","timestamp":1,"read":false})"},
      {Json::array({"x", "info", "t", nullptr, nullptr, nullptr, 1, false}),
       "!invalid type: sequence, expected struct Notification"},
      {"x", "!expected struct Notification"},
      {{{"id", "x"}, {"kind", "info"}, {"title", "t"}, {"timestamp", 1.5}, {"read", false}}, "!floating point"},
      {{{"id", "x"}, {"kind", "info"}, {"title", "t"}, {"timestamp", 9223372036854775808ull}, {"read", false}},
       "!expected i64"},
      {{{"kind", "info"}, {"title", "t"}, {"read", false}}, "!missing field `id`"},
      {{{"id", "x"}, {"kind", "info"}, {"title", "t"}, {"read", false}}, "!missing field `timestamp`"},
      {{{"id", "x"}, {"kind", "info"}, {"title", "t"}, {"timestamp", 1}, {"read", 0}}, "!expected a boolean"},
      {{{"id", "x"}, {"kind", "info"}, {"title", "t"}, {"timestamp", 1}, {"read", false}, {"data", 3}},
       "!expected a string"},
  };
  for (const auto& c : entries) {
    auto n = notification_from_value(c.entry);
    test_cases::expect_outcome(n, c.out, c.entry.dump(), serialize_notification);
    // The store's form holds the same keys and values.
    if (n) {
      // Parsing `out` puts its keys into nlohmann's sorted order, so this compares keys and values
      // and not the order in which the page receives them. It runs only for entries that were
      // read, since a "!" row holds no JSON to parse.
      EXPECT_EQ(json::to_json_text(notification_to_value(*n)), json::to_json_text(Json::parse(c.out)));
    }
  }
}

}  // namespace
}  // namespace velmora::shell
