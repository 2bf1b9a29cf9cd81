// Fingerprint templates in their stored (read) form.
#include <gtest/gtest.h>

#include "shell/models/fingerprint.hpp"

using namespace velmora::shell;
using Json = nlohmann::json;

namespace {

// These three keys are the ones a template cannot do without; the others have defaults.
// `created_at` is a text, not a number.
Json minimal(const std::string& id = "t-1") { return {{"id", id}, {"name", "n"}, {"created_at", "1700000000123"}}; }

// `base` is taken by value, so the caller's template stays as it was. An existing key is
// overwritten, a new one added.
Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}

Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

TEST(FingerprintTemplates, MissingKeysTakeTheirDefaults) {
  // The one extra key is in camel case. It is ignored like an unknown key, so `accept_lang` still
  // gets its default.
  auto list = fingerprint_templates_from_value(Json::array({with(minimal(), "acceptLang", "en")}));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const auto& t = list->front();
  EXPECT_EQ(t.platform, "windows");
  EXPECT_EQ(t.brand, "Chrome");
  EXPECT_TRUE(t.disable_non_proxied_udp);
  EXPECT_EQ(t.lang, "");
  EXPECT_EQ(t.accept_lang, "");  // `acceptLang` is not the field
  EXPECT_FALSE(t.fingerprint);
  EXPECT_FALSE(t.hardware_concurrency);
  EXPECT_TRUE(t.custom_args.empty());
  EXPECT_EQ(t.created_at, "1700000000123");
}

TEST(FingerprintTemplates, ReadsGivenValuesInArrayOrderDuplicatesKept) {
  Json a = minimal("same");
  a["fingerprint"] = -5;
  // 4294967295 is the largest unsigned 32-bit value; the failing list below uses the next one up.
  a["hardware_concurrency"] = 4294967295u;
  a["platform"] = "";
  a["disable_non_proxied_udp"] = false;
  // Both arguments share the key "k" and both are kept in order, so a repeated key does not
  // replace the earlier one. The unknown `extra` is ignored.
  a["custom_args"] = Json::array({{{"key", "k"}, {"value", "1"}, {"extra", true}}, {{"key", "k"}, {"value", "2"}}});
  auto list = fingerprint_templates_from_value(Json::array({a, minimal("same")}));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const auto& t = (*list)[0];
  EXPECT_EQ(t.fingerprint, -5);
  EXPECT_EQ(t.hardware_concurrency, 4294967295u);
  EXPECT_EQ(t.platform, "");  // an empty text stays empty
  EXPECT_FALSE(t.disable_non_proxied_udp);
  ASSERT_EQ(t.custom_args.size(), 2u);
  EXPECT_EQ(t.custom_args[1].value, "2");
  EXPECT_EQ((*list)[1].id, "same");
  EXPECT_TRUE(fingerprint_templates_from_value(Json::array())->empty());
}

// Defaults stand in for missing keys only: a key that is present with null fails, even where
// leaving it out would be fine.
TEST(FingerprintTemplates, OneBadElementFailsTheWholeList) {
  const std::vector<std::pair<const char*, Json>> bad = {
      {"no created_at", without(minimal(), "created_at")},
      {"no id", without(minimal(), "id")},
      {"fraction in fingerprint", with(minimal(), "fingerprint", 2.5)},
      {"hardware_concurrency too large", with(minimal(), "hardware_concurrency", 4294967296ll)},
      {"negative hardware_concurrency", with(minimal(), "hardware_concurrency", -1)},
      {"null text", with(minimal(), "lang", nullptr)},
      {"null flag", with(minimal(), "disable_non_proxied_udp", nullptr)},
      {"null custom_args", with(minimal(), "custom_args", nullptr)},
      {"custom arg as an array", with(minimal(), "custom_args", Json::array({Json::array({"k", "v"})}))},
      {"custom arg without value", with(minimal(), "custom_args", Json::array({{{"key", "k"}}}))},
      {"template as an array", Json::array({"t-1", "n"})},
      {"template as a text", "t-1"},
  };
  for (const auto& [why, element] : bad) {
    SCOPED_TRACE(why);
    // The bad element sits between two good ones, so the list must fail as a whole and not return
    // the part before it or skip over it.
    auto list = fingerprint_templates_from_value(Json::array({minimal("a"), element, minimal("c")}));
    EXPECT_FALSE(list);
  }
  EXPECT_FALSE(fingerprint_templates_from_value(Json::object()));
}

// Null is refused here, although a template without `custom_args` gets an empty list. A single
// object shaped like an argument is not taken as a list of one.
TEST(FingerprintTemplates, CustomArgsReaderTakesOnlyAnArrayOfObjects) {
  EXPECT_TRUE(custom_args_from_value(Json::array())->empty());
  EXPECT_FALSE(custom_args_from_value(nullptr));
  EXPECT_FALSE(custom_args_from_value(Json::object({{"key", "k"}, {"value", "v"}})));
  // An argument needs its `value` key, but the text may be empty.
  auto one = custom_args_from_value(Json::array({{{"key", "--flag"}, {"value", ""}}}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at(0).key, "--flag");
}

}  // namespace
