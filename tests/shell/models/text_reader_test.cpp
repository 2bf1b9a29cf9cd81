// The text reader's scanning paths: strings stepped over sixteen bytes at a
// time with every kind of byte placed on each side of a block's edge,
// integers read straight from their digits at the edges of their ranges,
// keys and lists read element by element; each against what the rules say.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "case_table.hpp"
#include "shell/models/envelope.hpp"
#include "shell/models/json/json_writer.hpp"
#include "shell/models/json/record.hpp"

namespace velmora::shell {
namespace {

// Quoting the decoded text makes control bytes and quotation marks readable, and lets the result
// be compared with the `out` column, which is written as JSON too.
std::string show_string(const std::string& s) { return json::quote(s); }

// Each string case is read with 0 to 40 plain bytes before its content, so
// that the byte that matters falls on every place of a sixteen-byte block.
TEST(TextReaderScan, StringsAtEveryOffset) {
  struct Case {
    const char* name;
    std::string content;  // between the quotation marks
    std::string out;      // the decoded text written as JSON, or "!" and the fault
  };
  // The escaped pair is joined as 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) =
  // 0x1F600. The invalid UTF-8 rows each break one rule: C0 AF spends two bytes on U+002F, ED A0
  // 80 encodes the surrogate D800, F4 90 80 80 comes to 0x110000, and E4 B8 meets the closing
  // quotation mark where its third byte belongs.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"three-byte run", "中文测试", R"("中文测试")"},
      {"two- and four-byte", "é😀", R"("é😀")"},
      {"escapes", R"(a\"b\\c\/d\b\f\n\r\t)", R"("a\"b\\c/d\b\f\n\r\t")"},
      {"escape then plain run", R"(\n0123456789abcdefghij)", R"("\n0123456789abcdefghij")"},
      {"unicode escape", R"(\u4e2d\u00e9)", R"("中é")"},
      {"surrogate pair", R"(\ud83d\ude00)", R"("😀")"},
      {"lone leading surrogate", R"(\ud83dx)", "!lone leading surrogate in hex escape"},
      {"leading then non-trailing", R"(\ud83d\u0041)", "!lone leading surrogate in hex escape"},
      {"lone trailing surrogate", R"(\ude00)", "!lone trailing surrogate in hex escape"},
      {"bad hex", R"(\u12g4)", "!invalid escape"},
      {"unknown escape", R"(\x)", "!invalid escape"},
      {"control byte", "a\x01", "!control character (\\u0000-\\u001F) found while parsing a string"},
      {"control after escape", "\\n\x1f", "!control character"},
      {"delete is plain", "a\x7f", "\"a\x7f\""},
      {"lone continuation", "a\x80", "!invalid unicode code point"},
      {"truncated sequence", "\xe4\xb8", "!invalid unicode code point"},
      {"overlong", "\xc0\xaf", "!invalid unicode code point"},
      {"encoded surrogate", "\xed\xa0\x80", "!invalid unicode code point"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "!invalid unicode code point"},
      {"invalid after escape", "\\t\xff", "!invalid unicode code point"},
  };
  for (const auto& c : cases) {
    // The opening quotation mark takes offset 0, so the content starts at offsets 1 to 41. That
    // covers each remainder of sixteen at least twice, with up to two whole blocks of plain bytes
    // before it.
    for (std::size_t pad = 0; pad <= 40; ++pad) {
      std::string text = "\"" + std::string(pad, 'x') + c.content + "\"";
      std::string out = c.out;
      // The padding goes after the opening quotation mark of the expected JSON: with a pad of 2,
      // "abc" becomes "xxabc". Expected faults stay as they are, because these rows give no
      // column, which would move with the pad.
      if (!out.starts_with("!")) out.insert(1, std::string(pad, 'x'));
      test_cases::expect_outcome(json::read_text<std::string>(text), out,
                                 std::string(c.name) + " at " + std::to_string(pad), show_string);
    }
  }
}

TEST(TextReaderScan, FaultsKeepTheirPlaces) {
  // The column names the byte at fault, wherever the scan stepped from.
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count bytes from 1, the opening quotation mark included: 1 + 20 letters puts the
  // control byte at 22. For text that ends early the column is that of the last byte, so a mark
  // and 30 letters give 31. A bad escape is placed at the letter after the backslash: 1 + 18 + 1 +
  // 1 = 21.
  const Case cases[] = {
      {"\"" + std::string(20, 'a') + "\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 22"},
      {"\"" + std::string(17, 'a') + "\xff\"", "invalid unicode code point at line 1 column 19"},
      {"\"" + std::string(30, 'a'), "EOF while parsing a string at line 1 column 31"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"" + std::string(18, 'a') + "\\q\"", "invalid escape at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<std::string>(c.text);
    // A row that is wrongly accepted ends the test here, since there would be no error to read on
    // the next line.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(TextReaderScan, WriterEscapesAtEveryOffset) {
  // Each pair is the raw text and its form inside the quotation marks. Delete, the slash and
  // non-ASCII text are written unchanged, although the reader also accepts `\/` for a slash.
  const std::pair<std::string, std::string> cases[] = {
      {"\"", "\\\""},      {"\\", "\\\\"},   {"\n", "\\n"}, {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"中", "中"},  {"/", "/"},
  };
  for (const auto& [raw, escaped] : cases) {
    for (std::size_t pad = 0; pad <= 40; ++pad) {
      std::string head(pad, 'y');
      // The `z` after the byte under test shows that plain copying resumes at the right place
      // after an escape.
      EXPECT_EQ(json::quote(head + raw + "z"), "\"" + head + escaped + "z\"") << escaped << " at " << pad;
      // The round trip leaves out the `z`, so the byte under test comes right before the closing
      // quotation mark.
      auto back = json::read_text<std::string>(json::quote(head + raw));
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, head + raw);
    }
  }
}

// Values are compared as decimal text, so one table can hold both numbers and faults for integer
// types of different widths.
template <class I>
std::string show_int(I v) {
  return std::to_string(v);
}

TEST(TextReaderScan, IntegersAtTheEdges) {
  struct Case {
    const char* text;
    const char* i64;  // as read into std::int64_t
    const char* u64;
    const char* i8;
  };
  // The rows sit on both sides of 2^63 - 1, -2^63 and 2^64 - 1. The number of digits does not
  // settle the range: 9999999999999999999 and 9223372036854775807 both have 19, yet only the
  // second fits an i64. `-0` reads as 0 for signed types but is refused for u64. A leading zero is
  // a fault of form for each type, and an exponent makes a number floating point even when its
  // value is whole, as in `12e1`.
  const Case cases[] = {
      {"0", "0", "0", "0"},
      {"-0", "0", "!invalid value: integer `-0`, expected u64", "0"},
      {"127", "127", "127", "127"},
      {"128", "128", "128", "!invalid value: integer `128`, expected i8"},
      {"-128", "-128", "!invalid value", "-128"},
      {"-129", "-129", "!invalid value", "!invalid value: integer `-129`, expected i8"},
      {"999999999999999999", "999999999999999999", "999999999999999999", "!invalid value"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807", "!invalid value"},
      {"9223372036854775808", "!invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808",
       "!invalid value"},
      {"-9223372036854775808", "-9223372036854775808", "!invalid value", "!invalid value"},
      {"-9223372036854775809", "!invalid value: integer `-9223372036854775809`, expected i64", "!invalid value",
       "!invalid value"},
      {"9999999999999999999", "!invalid value", "9999999999999999999", "!invalid value"},
      {"18446744073709551615", "!invalid value", "18446744073709551615", "!invalid value"},
      {"18446744073709551616", "!invalid value", "!invalid value: integer `18446744073709551616`, expected u64",
       "!invalid value"},
      {"01", "!invalid number", "!invalid number", "!invalid number"},
      {"-01", "!invalid number", "!invalid number", "!invalid number"},
      {"1.0", "!invalid type: floating point `1.0`, expected i64", "!floating point `1.0`", "!floating point"},
      {"12e1", "!invalid type: floating point `12e1`, expected i64", "!floating point", "!floating point"},
      {"5E0", "!floating point `5E0`", "!floating point", "!floating point"},
      {"-", "!EOF while parsing a value", "!EOF while parsing a value", "!EOF while parsing a value"},
      {"-x", "!invalid number", "!invalid number", "!invalid number"},
      {"1 ", "1", "1", "1"},
      {"7x", "!trailing characters at line 1 column 2", "!trailing characters", "!trailing characters"},
  };
  for (const auto& c : cases) {
    test_cases::expect_outcome(json::read_text<std::int64_t>(c.text), c.i64, std::string("i64 ") + c.text,
                               show_int<std::int64_t>);
    test_cases::expect_outcome(json::read_text<std::uint64_t>(c.text), c.u64, std::string("u64 ") + c.text,
                               show_int<std::uint64_t>);
    // std::to_string promotes the std::int8_t to int, so it prints as a number and not as a
    // character.
    test_cases::expect_outcome(json::read_text<std::int8_t>(c.text), c.i8, std::string("i8 ") + c.text,
                               [](std::int8_t v) { return std::to_string(v); });
  }
}

// The two fields differ when their key is absent: `a` stays empty and is written as null, while
// `b` becomes an empty list and is written as [].
struct Pair {
  std::optional<std::int64_t> a;
  std::vector<std::string> b;
};

}  // namespace

namespace json {
// The unnamed namespace is closed around this and reopened below. `Pair` is still found from here,
// because json lies inside the namespace that encloses it.
VELMORA_RECORD(Pair, opt<&T::a>("a"), dflt<&T::b>("b"))
}  // namespace json

namespace {

TEST(TextReaderScan, KeysFoundInAnyOrder) {
  // The second text is the record written back, so `a` comes first whatever the order read.
  // Unknown keys are skipped with their whole value: the `a` inside `z` is not taken for the
  // record's own. Keys match exactly, by case and by spaces, and duplicates are judged after
  // escapes are decoded.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a":1,"b":["x"]})", R"({"a":1,"b":["x"]})"},
      {R"({"b":["x"],"a":1})", R"({"a":1,"b":["x"]})"},
      {R"({"z":{"a":2},"b":[],"y":[1],"a":3})", R"({"a":3,"b":[]})"},
      {R"({"\u0061":4})", R"({"a":4,"b":[]})"},  // a key written with an escape is the same key
      {R"({"a ":4})", R"({"a":null,"b":[]})"},
      {R"({"b":[],"a":1,"b":[]})", "!duplicate field `b`"},
      {R"({"a":1,"\u0061":2})", "!duplicate field `a`"},
      {R"({"A":1})", R"({"a":null,"b":[]})"},
  };
  for (const auto& [text, out] : cases)
    test_cases::expect_outcome(json::read_text<Pair>(text), out, text,
                               [](const Pair& p) { return json::to_json_text(p); });
}

// Long lists are read with room made for the rest of the text after their
// first elements: any length, nested lists and a guess that is far off all
// read as they stand.
TEST(TextReaderScan, ListsOfEveryLength) {
  // The lengths cover the empty list, a single element, both sides of 16, and lists far longer
  // than that.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 40u, 1000u}) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::string(R"({"a":)") + std::to_string(i) + "}";
    text += "]";
    auto list = json::read_text<std::vector<Pair>>(text);
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*list)[i].a, static_cast<std::int64_t>(i));
    // The bound keeps a guess from holding much more memory than the list needs: at most 16 places
    // for an empty list and 2016 for 1000 elements.
    EXPECT_LE(list->capacity(), 2 * n + 16);
  }
  // Small first elements, then one that holds most of the text.
  std::string text = "[";
  // Each of these elements takes 8 bytes with its comma, while the last one takes about 130,000.
  // Room sized from the first ones alone would be for some 16,000 elements where 21 exist; the
  // check at the end allows 58.
  for (int i = 0; i < 20; ++i) text += R"({"a":1},)";
  text += R"({"b":[)";
  for (int i = 0; i < 5000; ++i) text += (i ? "," : "") + std::string(R"("long text of an element")");
  text += "]}]";
  auto list = json::read_text<std::vector<Pair>>(text);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 21u);
  EXPECT_EQ(list->back().b.size(), 5000u);
  EXPECT_LE(list->capacity(), 2 * 21u + 16);
}

TEST(TextReaderScan, ListAnswerInOnePass) {
  struct Case {
    const char* text;
    const char* taken;  // the elements' `a` joined, or "-" when the pass declines
  };
  // In the rows that are taken, `code` is 0 or 200 and comes before `data`, and `msg` is present.
  // Missing or null `data` then counts as an empty list, which gives "" and not "-". An element of
  // the wrong type or text after the closing brace declines the whole answer.
  const Case cases[] = {
      {R"({"code":0,"msg":"","data":[{"a":1},{"a":2}]})", "1,2"},
      {R"({"code":200,"msg":"ok","data":null})", ""},
      {R"({"code":200,"msg":"ok"})", ""},
      {R"({"code":0,"msg":"","data":[]})", ""},
      {R"({"code":500,"msg":"x"})", "-"},
      {R"({"code":500,"msg":"x","data":[{"a":1}]})", "-"},
      {R"({"data":[{"a":1}],"code":0,"msg":""})", "-"},
      {R"({"code":0,"msg":"","data":[{"a":1},{"a":"x"}]})", "-"},
      {R"({"code":0,"msg":"","data":{}})", "-"},
      {R"({"code":0,"data":[{"a":1}]})", "-"},
      {R"({"code":0,"msg":"","data":[{"a":1}]}x)", "-"},
  };
  for (const auto& c : cases) {
    std::string taken;
    bool took = detail::read_list_answer_in_one_pass<Pair>(
        c.text, [&](Pair& p) { taken += (taken.empty() ? "" : ",") + std::to_string(p.a.value_or(-1)); });
    // Whatever the callback collected is ignored when the pass declines, so a row such as the one
    // with a bad second element tests only the refusal.
    EXPECT_EQ(took ? taken : "-", c.taken) << c.text;
  }
}

}  // namespace
}  // namespace velmora::shell
