// The reader's short cuts for compact texts: keys and strings read from one
// sixteen-byte block, the member and element steps taken without white
// space, a record's next declared key taken whole, strings made straight into optional fields and JSON objects built
// in place. Each is checked where it hands over to the full reading: every
// content length around the block, every offset of the byte that ends it,
// white space where the short cut expects none, and the faults' places.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/models/json/byte_scan.hpp"
#include "shell/models/json/record.hpp"

namespace velmora::shell {
namespace {

struct Item {
  std::optional<std::string> s;
  std::optional<std::int64_t> n;
  std::optional<nlohmann::json> any;
};

struct Needs {
  std::int32_t first = 0;
  std::optional<std::string> mid;
  std::string last;
};

}  // namespace

namespace json {
VELMORA_RECORD(Item, opt<&T::s>("s"), opt<&T::n>("n"), opt<&T::any>("any"))
VELMORA_RECORD(Needs, field<&T::first>("first"), opt<&T::mid>("mid"), field<&T::last>("last"))
}  // namespace json

namespace {

std::string written(const Item& i) { return json::to_json_text(i); }

// What a string's content reads as, with the reader's rules spelled out: the
// decoded text written back, or "!" and the fault.
struct StringCase {
  const char* name;
  std::string content;
  std::string out;
};

const StringCase kStringCases[] = {
    {"plain", "", R"("")"},
    {"escape", R"(\"q\\)", R"("\"q\\")"},
    {"unicode escape", R"(\u4e2d)", R"("中")"},
    {"three-byte", "中文", R"("中文")"},
    {"control", "\x01", "!control character (\\u0000-\\u001F) found while parsing a string"},
    {"delete", "\x7f", "\"\x7f\""},
    {"lone continuation", "\x80", "!invalid unicode code point"},
    {"truncated", "\xe4\xb8", "!invalid unicode code point"},
    {"bad escape", R"(\q)", "!invalid escape"},
};

// A string value of `pad` plain bytes and then the case's content, inside a
// record that goes on after it, so that the block read from the string's
// start always has sixteen bytes to look at.
TEST(ReaderFastPaths, StringValuesAroundTheBlock) {
  for (const auto& c : kStringCases) {
    for (std::size_t pad = 0; pad <= 40; ++pad) {
      std::string head(pad, 'x');
      std::string text = R"({"s":")" + head + c.content + R"(","n":1,"any":"padding beyond the block"})";
      std::string out = c.out;
      if (!out.starts_with("!")) out = R"({"s":)" + out.insert(1, head) + R"(,"n":1,"any":"padding beyond the block"})";
      auto r = json::read_text<Item>(text);
      std::string label = std::string(c.name) + " after " + std::to_string(pad);
      if (out.starts_with("!")) {
        ASSERT_FALSE(r.has_value()) << label;
        EXPECT_NE(r.error().find(out.substr(1)), std::string::npos) << label << ": " << r.error();
      } else {
        ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
        EXPECT_EQ(written(*r), out) << label;
      }
    }
  }
}

// Keys of every length up to past the block, with the byte that matters at
// each place; the key is then matched (or skipped as unknown) whole.
TEST(ReaderFastPaths, KeysAroundTheBlock) {
  for (std::size_t len = 0; len <= 40; ++len) {
    std::string unknown(len, 'k');
    std::string text = "{\"" + unknown + R"(":[1,{"s":"x"}],"s":"y"})";
    auto r = json::read_text<Item>(text);
    ASSERT_TRUE(r.has_value()) << len << ": " << r.error();
    EXPECT_EQ(*r->s, "y") << len;

    // The declared key "s" behind an escape, a non-ASCII byte or a space
    // before the colon at every offset is still the key it spells.
    for (const char* spelled : {R"(\u0073)", "s"}) {
      std::string key = spelled;
      std::string t = "{\"" + unknown + "\":0,\"" + key + "\"" + std::string(len % 3, ' ') + R"(:"z"})";
      auto got = json::read_text<Item>(t);
      ASSERT_TRUE(got.has_value()) << t << ": " << got.error();
      EXPECT_EQ(*got->s, "z") << t;
    }
    std::string non_ascii = "{\"" + unknown + "中\":1,\"n\":2}";
    auto got = json::read_text<Item>(non_ascii);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got->n, 2);
  }
}

// The faults of members and elements name the same place whether the short
// cut or the full step met them.
TEST(ReaderFastPaths, MemberAndElementFaultsKeepTheirPlaces) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string long_key(20, 'k');
  const Case cases[] = {
      {R"({,"s":"a"})", "key must be a string at line 1 column 2"},
      {R"({"any":[,1]})", "expected value at line 1 column 9"},
      {R"({"s":"a",})", "trailing comma at line 1 column 10"},
      {R"({"s":"a", })", "trailing comma at line 1 column 11"},
      {R"({"s":"a" "n":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"s":"a",1})", "key must be a string at line 1 column 10"},
      {R"({"s" 1})", "expected `:` at line 1 column 6"},
      {R"({"s")", "EOF while parsing an object at line 1 column 4"},
      {R"({"s":"a","s":"b"})", "duplicate field `s` at line 1 column 14"},
      {R"({"s":"a","n":1,"n":2})", "duplicate field `n` at line 1 column 20"},
      {R"({"n":1,"any":2,"s":"a","n":3})", "duplicate field `n` at line 1 column 28"},
      {"{\"" + long_key + "\"", "EOF while parsing an object at line 1 column 23"},
      {"{\"" + long_key + "\",", "expected `:` at line 1 column 24"},
      {"{\"s\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"({"any":[1,]})", "trailing comma at line 1 column 11"},
      {R"({"any":[1, ]})", "trailing comma at line 1 column 12"},
      {R"({"any":[1,,2]})", "expected value at line 1 column 11"},
      {R"({"any":[1 2]})", "expected `,` or `]` at line 1 column 11"},
      {R"({"any":{"a":1,}})", "trailing comma at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Item>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Compact and spaced texts read alike, lists of any length and members in
// any order.
TEST(ReaderFastPaths, CompactAndSpacedTextsReadAlike) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"s":"a","n":1},{"n":2,"s":"b"},{},{"any":[1,2,[3]]}])",
       R"([{"s":"a","n":1,"any":null},{"s":"b","n":2,"any":null},{"s":null,"n":null,"any":null},)"
       R"({"s":null,"n":null,"any":[1,2,[3]]}])"},
      {"[ { \"s\" : \"a\" , \"n\" : 1 } ,\n{\"n\":2 ,\"s\":\"b\"}\t, { } , {\"any\":[ 1 , 2 , [ 3 ] ]} ]",
       R"([{"s":"a","n":1,"any":null},{"s":"b","n":2,"any":null},{"s":null,"n":null,"any":null},)"
       R"({"s":null,"n":null,"any":[1,2,[3]]}])"},
      {R"([{"zz":{"a":[{}]},"n":3,"q":"\"","s":null}])", R"([{"s":null,"n":3,"any":null}])"},
      // Declared keys in order, each after an undeclared one, and ones that
      // begin like the next declared key.
      {R"([{"s":"a","n":1,"any":2},{"x":0,"s":"b","x":0,"n":2,"x":0,"any":3}])",
       R"([{"s":"a","n":1,"any":2},{"s":"b","n":2,"any":3}])"},
      {R"([{"s2":"x","s":"a","nn":5,"n":1,"any ":4}])", R"([{"s":"a","n":1,"any":null}])"},
  };
  for (const auto& [text, out] : cases) {
    auto r = json::read_text<std::vector<Item>>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(json::to_json_text(*r), out) << text;
  }
}

// Required fields are checked after the closing brace in declaration order,
// whatever order the present ones came in.
TEST(ReaderFastPaths, MissingFieldsInDeclarationOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"mid":"m"})", "missing field `first` at line 1 column 11"},
      {R"({"last":"l"})", "missing field `first` at line 1 column 12"},
      {R"({"last":"l","first":1})", ""},
      {R"({"first":1})", "missing field `last` at line 1 column 11"},
      {R"({"first":1,"mid":null,"last":""})", ""},
  };
  for (const auto& [text, error] : cases) {
    auto r = json::read_text<Needs>(text);
    if (*error) {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error(), error) << text;
    } else {
      EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
    }
  }
}

// JSON values built in place: a key that needed decoding stays right while
// its value's strings are decoded too, the last of repeated keys wins
// whatever the earlier one held, and the tree equals nlohmann's parse.
TEST(ReaderFastPaths, JsonObjectsBuiltInPlace) {
  const char* cases[] = {
      R"({"k\u0065y":"v\nw","a\"b":{"c\\d":"e\tf"}})",
      R"({"a":{"x":[1,2]},"a":"s","b":[],"b":{"y":null}})",
      R"({"a":1,"a":{"deep":{"er":[true,false,null,-0,1.5e3,18446744073709551615,-9223372036854775808]}}})",
      R"({"":"empty key","long key beyond one sixteen-byte block":"v"})",
      R"([{"z":1,"a":2,"m":3},{"a":1,"a":2,"a":3}])",
  };
  for (const char* text : cases) {
    auto r = json::read_text<nlohmann::json>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, nlohmann::json::parse(text)) << text;
  }
}

// Numbers and words of JSON values at the edges of the short cuts: the kind
// of number (unsigned when not negative, signed when negative, floating
// when it does not fit) stays what the full scan gives.
TEST(ReaderFastPaths, JsonNumbersAndWordsAtTheEdges) {
  using V = nlohmann::json::value_t;
  struct Case {
    const char* text;
    const char* out;  // as dumped, or "!" and the fault
    V type = V::null;
  };
  const Case cases[] = {
      {"0", "0", V::number_unsigned},
      {"-0", "0", V::number_integer},
      {"999999999999999999", "999999999999999999", V::number_unsigned},
      {"-999999999999999999", "-999999999999999999", V::number_integer},
      {"9999999999999999999", "9999999999999999999", V::number_unsigned},
      {"-9223372036854775808", "-9223372036854775808", V::number_integer},
      {"18446744073709551615", "18446744073709551615", V::number_unsigned},
      {"18446744073709551616", "1.8446744073709552e+19", V::number_float},
      {"-9223372036854775809", "-9.223372036854776e+18", V::number_float},
      {"12.5", "12.5", V::number_float},
      {"7e2", "700.0", V::number_float},
      {"01", "!invalid number at line 1 column 2"},
      {"-", "!EOF while parsing a value at line 1 column 1"},
      {"1e999", "!number out of range at line 1 column 1"},
      {"true", "true", V::boolean},
      {"null", "null", V::null},
      {"tru", "!EOF while parsing a value at line 1 column 3"},
      {"trUe", "!expected ident at line 1 column 1"},
      {"nul", "!EOF while parsing a value at line 1 column 3"},
      {"falsey", "!trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    for (const char* around : {"%", "[%]", R"({"k":%,"pad":"beyond the block"})"}) {
      std::string text = around;
      text.replace(text.find('%'), 1, c.text);
      auto r = json::read_text<nlohmann::json>(text);
      if (c.out[0] == '!') {
        if (std::string_view(around) != "%") continue;  // the places differ inside a container
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), c.out + 1) << text;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
      const nlohmann::json& v = r->is_array() ? r->at(0) : r->is_object() ? r->at("k") : *r;
      EXPECT_EQ(v.dump(), c.out) << text;
      EXPECT_EQ(v.type(), c.type) << text;
    }
  }
}

TEST(ReaderFastPaths, NestingLimitOnEveryPath) {
  // 128 levels read; 129 do not, whether the levels are records, lists or
  // JSON containers.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += "1";
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  EXPECT_TRUE(json::read_text<nlohmann::json>(nested(json::kMaxDepth, "[", "]")).has_value());
  EXPECT_TRUE(json::read_text<nlohmann::json>(nested(json::kMaxDepth, R"({"a":)", "}")).has_value());
  auto deep = json::read_text<nlohmann::json>(nested(json::kMaxDepth + 1, R"({"a":)", "}"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 641");
  // Inside a record the record is the first level.
  auto held = json::read_text<Item>(R"({"any":)" + nested(json::kMaxDepth, "[", "]") + "}");
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("recursion limit exceeded"), std::string::npos);
}

TEST(ReaderFastPaths, ShortPlainStringEnd) {
  // The end is found only within the first sixteen bytes and only when
  // nothing before it needs a look.
  for (std::size_t len = 0; len <= 20; ++len) {
    std::string s = std::string(len, 'a') + "\"" + std::string(20, 'b');
    const char* end = json::short_plain_string_end(s.data(), s.data() + s.size());
    if (len < 16) EXPECT_EQ(end, s.data() + len) << len;
    else EXPECT_EQ(end, nullptr) << len;
    std::string near_end = std::string(len, 'a') + "\"";
    if (near_end.size() < 16) {
      EXPECT_EQ(json::short_plain_string_end(near_end.data(), near_end.data() + near_end.size()), nullptr) << len;
    }
  }
  for (const char* stop : {"\\", "\x1f", "\x80", "\xff"}) {
    std::string s = std::string("ab") + stop + "\"" + std::string(20, 'c');
    EXPECT_EQ(json::short_plain_string_end(s.data(), s.data() + s.size()), nullptr) << int(stop[0]);
  }
}

TEST(ReaderFastPaths, SameBytesAtEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    EXPECT_TRUE(json::same_bytes(a.data(), a.data(), n)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(json::same_bytes(a.data(), b.data(), n)) << n << " differing at " << i;
    }
  }
}

}  // namespace
}  // namespace velmora::shell
