// The account record's loosely typed values kept as their text: read with
// the tree reading's checks and faults, written as the tree is written, and
// converted into the page's identifiers and texts as the tree was. The tree
// and the conversions it went through are the reference.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/account.hpp"
#include "shell/models/json/raw_value.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;

struct Loose {
  std::optional<json::RawValue> v;
  std::optional<std::int64_t> after;
};
struct LooseTree {
  std::optional<Json> v;
  std::optional<std::int64_t> after;
};

}  // namespace

namespace json {
VELMORA_RECORD(Loose, opt<&T::v>("v"), opt<&T::after>("after"))
VELMORA_RECORD(LooseTree, opt<&T::v>("v"), opt<&T::after>("after"))
}  // namespace json

namespace {

// The conversions as they were over the tree.
std::optional<std::uint64_t> tree_id(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (!v->is_string()) return std::nullopt;
  return id_from_text(v->get_ref<const std::string&>());
}
std::optional<std::string> tree_text(const std::optional<Json>& v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  return json::to_json_text(*v);
}

std::string nested(int depth, const char* open, const char* close, const char* inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Every kind of value, well-formed or not. Inside the record a value stands
// one level deeper than alone, so the nesting cases fall on both sides of
// the limit in one of the two places.
std::vector<std::string> value_cases() {
  std::vector<std::string> v = {
      // objects: in order, out of order, repeated keys, escaped keys, nested
      R"({"a":1,"b":2})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"a":3})",
      R"({"\u0062":1,"a":2})",
      R"({"a\n":1,"a":2})",
      R"({"a":{"d":1,"c":[{"z":0,"y":1}]},"b":[]})",
      R"({"auto":true,"n":7})",
      R"({"":0,"a":{}})",
      "{}",
      "[]",
      // white space inside and around the value
      R"( [ 1 , {"b" : 2 ,"a":	3} ,"x y" ] )",
      "\n{ }\r\n",
      // strings
      R"("abc")",
      R"("")",
      R"("a\"b\\c\/d\n\t\u0001\u4e2d")",
      R"("\ud83d\ude00")",
      "\"中文\x7f\"",
      R"("12")",
      R"("+12")",
      R"("-1")",
      R"("18446744073709551616")",
      // numbers at the edges
      "0",
      "-0",
      "12",
      "123456789012345678",
      "1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5",
      "-0.0",
      "5.0",
      "1e3",
      "1E+2",
      "2.5e-3",
      "1e-400",
      "1e400",
      "-1e400",
      "123456789012345678901234567890",
      "0.1",
      // literals
      "true",
      "false",
      "null",
      "[null,true,false]",
      // faults
      "",
      "   ",
      "x",
      "tru",
      "nul",
      "01",
      "1.",
      "1e",
      "-",
      "-a",
      "[1,]",
      "[1 2]",
      "[1",
      R"({"a"1})",
      R"({"a":1,})",
      R"({"a":1)",
      "{1:2}",
      R"("abc)",
      "\"a\x01\"",
      R"("\ud800")",
      R"("\q")",
      "\"\xff\"",
      R"([{"a":[1,2,{"b":1e999}]}])",
  };
  for (int depth : {127, 128, 129})
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}})
      v.push_back(nested(depth, open, close));
  v.push_back(nested(127, "[", "]", "0"));
  v.push_back(nested(129, "[", "]", "0"));
  return v;
}

TEST(LooseValues, ReadAndWrittenAsTheTree) {
  for (const std::string& value : value_cases()) {
    // The last member of a record, and one the record goes on after.
    for (const std::string& text : {R"({"v":)" + value + "}", R"({"v":)" + value + R"(,"after":1})"}) {
      auto raw = json::read_text<Loose>(text);
      auto tree = json::read_text<LooseTree>(text);
      ASSERT_EQ(raw.has_value(), tree.has_value()) << text << ": " << (raw ? tree.error() : raw.error());
      if (!raw) {
        EXPECT_EQ(raw.error(), tree.error()) << text;
        continue;
      }
      EXPECT_EQ(json::to_json_text(*raw), json::to_json_text(*tree)) << text;
      EXPECT_EQ(id_from_json_value(raw->v), tree_id(tree->v)) << text;
      EXPECT_EQ(json_value_to_text(raw->v), tree_text(tree->v)) << text;
      // The text as it stands, white space inside kept; none for null.
      if (raw->v) {
        auto b = value.find_first_not_of(" \t\r\n");
        auto e = value.find_last_not_of(" \t\r\n");
        EXPECT_EQ(raw->v->text, value.substr(b, e - b + 1)) << text;
      }
      // The parsed-value reader makes the same holder from the tree.
      auto by_value = json::read_value<Loose>(Json{{"v", tree->v ? *tree->v : Json()}});
      ASSERT_TRUE(by_value.has_value()) << text;
      EXPECT_EQ(json::to_json_text(by_value->v), json::to_json_text(tree->v)) << text;
    }
    // Alone at the top, one level less deep.
    auto raw = json::read_text<std::optional<json::RawValue>>(value);
    auto tree = json::read_text<std::optional<Json>>(value);
    ASSERT_EQ(raw.has_value(), tree.has_value()) << value;
    if (!raw) EXPECT_EQ(raw.error(), tree.error()) << value;
    else EXPECT_EQ(json::to_json_text(*raw), json::to_json_text(*tree)) << value;
  }
}

// A holder that does not hold one well-formed value (made by hand) writes
// null rather than its text.
TEST(LooseValues, MalformedHolderWritesNull) {
  for (const char* text : {"", "[1,", "1 2", "{\"a\":}"})
    EXPECT_EQ(json::to_json_text(json::RawValue{text}), "null") << text;
}

}  // namespace
}  // namespace velmora::shell
