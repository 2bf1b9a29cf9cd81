// The record rules, checked on small declared records and on the envelope.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/lib/app_error.hpp"
#include "shell/models/envelope.hpp"
#include "shell/models/record.hpp"
#include "shell/models/user.hpp"

namespace velmora::shell {
namespace {

// The members cover four ways to treat a missing value: total is required, note may be absent and
// is left out when written, big falls back to its initialiser, and ids may be absent but is
// written as null.
struct Sample {
  std::int32_t total = 0;
  std::optional<std::string> note;
  std::uint64_t big = 7;  // defaults to 7
  std::optional<std::vector<std::int64_t>> ids;
};

struct One {
  std::int8_t x = 0;
};

}  // namespace

namespace json {
// The specialisation has to be visible before read_text<Sample> is first instantiated, and it
// belongs in the json namespace, next to the primary template.
template <>
struct RecordTraits<Sample> {
  static const RecordDecl<Sample>& decl() {
    // Built on the first call and shared by later ones. The order of the fields matters: the array
    // form [1,"n",3,[1,2]] is matched by position, and the writer emits members in this order.
    static const RecordDecl<Sample> d{"Sample",
                                      {field<&Sample::total>("total"),
                                       field<&Sample::note>("note", Rule::Optional, Write::OmitWhenNone),
                                       field<&Sample::big>("big", Rule::Default),
                                       field<&Sample::ids>("ids", Rule::Optional)}};
    return d;
  }
};
// A single field, so that the singular wording "1 element" can be told from the "4 elements" of
// Sample.
template <>
struct RecordTraits<One> {
  static const RecordDecl<One>& decl() {
    static const RecordDecl<One> d{"One", {field<&One::x>("x")}};
    return d;
  }
};
}  // namespace json

namespace {

struct Case {
  const char* name;
  const char* text;
  // Matched as a substring, so a row can name just the telling part of a message, and pins line
  // and column only where it spells them out.
  const char* error;  // nullptr: reads
};

// Runs JSON texts through read_text<Sample> and checks acceptance or the wording of the fault. A
// number with a fraction or exponent is refused for an integer even when its value is whole, and
// null suits an optional field but not a defaulted or required one.
TEST(RecordRules, TextReadingTable) {
  // Columns count from 1. In {"Total":1} the missing field is reported at column 11, the closing
  // brace, because absence is known only when the object ends. In {"total":1} {} column 13 is the
  // second opening brace, after eleven characters and a space. Rows that need a real control
  // character or the byte ff use ordinary literals, as a raw literal would pass the escape on
  // unchanged.
  const Case cases[] = {
      {"plain object", R"({"total":1})", nullptr},
      {"white space everywhere", " {\n\t\"total\" :\r 1 , \"note\" : null } \n", nullptr},
      {"duplicate key", R"({"total":1,"total":2})", "duplicate field `total` at line 1 column 20"},
      {"duplicate optional after null", R"({"total":1,"note":null,"note":"x"})", "duplicate field `note`"},
      {"letter case is another key", R"({"Total":1})", "missing field `total` at line 1 column 11"},
      {"undeclared key skipped", R"({"x":{"a":[1,{"b":null}]},"total":3})", nullptr},
      {"undeclared key malformed", R"({"x":[1,],"total":3})", "trailing comma"},
      {"missing required", "{}", "missing field `total`"},
      {"float for integer", R"({"total":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {"exponent for integer", R"({"total":1e3})", "invalid type: floating point `1e3`, expected i32"},
      {"string for integer", R"({"total":"5"})", "invalid type: string \"5\", expected i32"},
      {"out of range", R"({"total":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"negative for unsigned", R"({"total":1,"big":-1})", "invalid value: integer `-1`, expected u64"},
      {"u64 max", R"({"total":1,"big":18446744073709551615})", nullptr},
      {"null for defaulted field", R"({"total":1,"big":null})", "invalid type: null, expected u64"},
      {"null for required", R"({"total":null})", "invalid type: null, expected i32"},
      {"list must be an array", R"({"total":1,"ids":{}})", "invalid type: map, expected a sequence"},
      {"wrong top-level", "true", "invalid type: boolean `true`, expected struct Sample"},
      {"array form", R"([1,"n",3,[1,2]])", nullptr},
      {"array form short, optional missing", "[1]",
       "invalid length 1, expected struct Sample with 4 elements"},
      {"array form too long", R"([1,null,3,null,5])", "trailing characters"},
      {"trailing data", R"({"total":1} {})", "trailing characters at line 1 column 13"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"html page", "<html>", "expected value at line 1 column 1"},
      {"lone surrogate", R"({"total":1,"note":"\ud800"})", "lone leading surrogate"},
      {"lone trailing surrogate", R"({"total":1,"note":"\udc00x"})", "lone trailing surrogate"},
      {"invalid utf-8", "{\"total\":1,\"note\":\"\xff\"}", "invalid unicode code point"},
      {"control character", "{\"total\":1,\"note\":\"a\nb\"}", "control character"},
      {"truncated", R"({"total":1,"note":"ab)", "EOF while parsing a string"},
      {"missing colon", R"({"total" 1})", "expected `:`"},
      {"nul is not null", R"({"total":1,"note":nul})", "expected ident"},
      {"leading zero", R"({"total":01})", "invalid number"},
      {"huge number skipped", R"({"n":1e999999,"total":1})", nullptr},
      {"huge integer refused", R"({"total":123456789012345678901234567890})", "invalid value"},
  };
  // The undeclared n holding 1e999999 is accepted although no double can hold it, so skipping
  // checks the form without needing the number. Malformed JSON inside a skipped value still fails,
  // as [1,] shows.
  for (const auto& c : cases) {
    auto r = json::read_text<Sample>(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      // ASSERT leaves the test when a text reads against expectation, so error() below is called
      // just on a failed result. Later rows then go unchecked.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(RecordRules, ValuesReadAsDeclared) {
  auto r = json::read_text<Sample>(R"({"ids":[3,-1],"total":-5,"note":"\u4e2d\"\n"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->total, -5);
  // An empty optional never equals a string, so this checks presence and content together.
  EXPECT_EQ(r->note, "中\"\n");
  EXPECT_EQ(r->big, 7u);  // default for the absent key
  EXPECT_EQ(r->ids, (std::vector<std::int64_t>{3, -1}));
  auto one = json::read_text<One>("[]");
  ASSERT_FALSE(one.has_value());
  // The word "at" after "element" is part of the check: a message saying "1 elements" would not
  // contain this text.
  EXPECT_NE(one.error().find("expected struct One with 1 element at"), std::string::npos) << one.error();
}

// Sends the same 200 levels down two paths: kept in a nlohmann::json they hit the limit, under the
// undeclared key x they are passed over.
TEST(RecordRules, DepthLimit) {
  // Nesting inside a declared JSON value counts; inside a skipped one it does not.
  std::string deep(200, '[');
  // Closing as many brackets as were opened makes the text well formed, so depth is the one thing
  // left to object to.
  deep += std::string(200, ']');
  auto skipped = json::read_text<Sample>(R"({"x":)" + deep + R"(,"total":1})");
  EXPECT_TRUE(skipped.has_value());
  auto held = json::read_text<nlohmann::json>(deep);
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().find("recursion limit exceeded"), std::string::npos);
  std::string very_deep(1'000'000, '[');  // never closed: no crash, a clear fault
  // A skipper that called itself for every bracket could run out of stack at a million levels. The
  // expected outcome is the ordinary end-of-text error, not the recursion one.
  auto r = json::read_text<Sample>(R"({"x":)" + very_deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("EOF while parsing"), std::string::npos);
}

// Covers read_value, which starts from a parsed nlohmann::json. Such a value knows its size
// beforehand: five elements give "invalid length 5" here, where the text reader fits four and then
// meets trailing characters.
TEST(RecordRules, ParsedValueTable) {
  struct VCase {
    const char* name;
    nlohmann::json v;
    const char* error;
  };
  // nlohmann turns a braced list into an object when its elements are pairs starting with a
  // string, so {{"total", 2}} is an object; the array rows name json::array to rule that out.
  // 4294967296 is 2 to the power 32, which a plain cast to 32 bits would turn into 0 unnoticed.
  const VCase cases[] = {
      {"object", {{"total", 2}}, nullptr},
      {"extra keys ignored", {{"total", 2}, {"zzz", 1}}, nullptr},
      {"missing", nlohmann::json::object(), "missing field `total`"},
      {"float", {{"total", 2.0}}, "invalid type: floating point `2.0`, expected i32"},
      {"range", {{"total", 4294967296LL}}, "invalid value: integer `4294967296`, expected i32"},
      {"array short", nlohmann::json::array({1}), "invalid length 1, expected struct Sample with 4 elements"},
      {"array long", nlohmann::json::array({1, nullptr, 3, nullptr, 5}), "invalid length 5"},
      {"string", "x", "invalid type: string \"x\", expected struct Sample"},
      // Keys are visited in ascending byte order: "ids" is reported before "total".
      {"first fault in key order", {{"total", "a"}, {"ids", "b"}}, "expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = json::read_value<Sample>(c.v);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
      // A parsed value no longer knows its place in a source text, so the message must not claim a
      // line.
      EXPECT_EQ(r.error().find(" at line "), std::string::npos) << c.name;
    }
  }
}

TEST(RecordRules, Writing) {
  Sample s;
  s.total = -3;
  // Both optional fields hold nothing, yet note is left out and ids is null: OmitWhenNone is set
  // for note alone.
  EXPECT_EQ(json::to_json_text(s), R"({"total":-3,"big":7,"ids":null})");
  // The hex escape ends at the slash, which is no hex digit; a digit or a letter from a to f in
  // its place would be taken into it.
  s.note = std::string("q\"\\\n\x01/中");
  // The magnitude of INT64_MIN does not fit in int64, so a writer that negated the number before
  // printing its digits would overflow.
  s.ids = std::vector<std::int64_t>{INT64_MIN};
  EXPECT_EQ(json::to_json_text(s),
            "{\"total\":-3,\"note\":\"q\\\"\\\\\\n\\u0001/中\",\"big\":7,\"ids\":[-9223372036854775808]}");
  // The inner list becomes an array because its first element is no string. The default nlohmann
  // object keeps its keys sorted, hence a before b in the output.
  nlohmann::json v = {{"b", 1}, {"a", {1.5, nullptr}}};
  EXPECT_EQ(json::to_json_text(v), R"({"a":[1.5,null],"b":1})");
  // JSON has no notation for infinity, so null takes its place.
  EXPECT_EQ(json::to_json_text(std::numeric_limits<double>::infinity()), "null");
}

TEST(RecordRules, UserRecords) {
  auto u = json::read_text<UserInfo>(
      R"({"id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"a","open_id":"o","set":{}})");
  ASSERT_TRUE(u.has_value()) << u.error();
  // An empty set object counts as present and takes its members from defaults, which is why
  // watchEnable is false and proxyCheckAddr has size 18.
  ASSERT_TRUE(u->set.has_value());
  EXPECT_FALSE(u->set->watchEnable);
  EXPECT_EQ(u->set->proxyCheckAddr.size(), 18u);
  // Six elements are enough here and leave set empty, whereas Sample refuses [1] although its next
  // field is optional.
  auto short_array = json::read_text<UserInfo>(R"([1,"c","u","n","a","o"])");
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  EXPECT_FALSE(short_array->set.has_value());
  auto no_open = json::read_text<UserInfo>(R"({"id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"a"})");
  ASSERT_FALSE(no_open.has_value());
  EXPECT_NE(no_open.error().find("missing field `open_id`"), std::string::npos);
  // The record came in as an array but goes out as an object, with set shown as null rather than
  // dropped.
  EXPECT_EQ(json::to_json_text(*short_array),
            R"({"id":1,"created_at":"c","updated_at":"u","name":"n","avatar":"a","open_id":"o","set":null})");
}

// ---- the envelope -------------------------------------------------------

struct EnvCase {
  const char* name;
  const char* text;
  bool read_ok;
  // Looked at when read_ok is true; rows that fail to read carry false here without its being
  // checked.
  bool success;
  // A reading failure is matched as a substring, but an AppError is compared whole, so the row for
  // 201 proves that an empty msg stays empty.
  const char* message;  // reading failure text part, or the AppError message
};

// Takes answers through both stages: parse_daemon_response judges the form, then into_result
// judges the code. In these rows 0 and 200 succeed, while 201, 404, 500 and the smallest i32 fail
// with msg as the error.
TEST(Envelope, Table) {
  // A failure code changes how data is treated: with 500, an object in place of a list does no
  // harm and msg still comes through, but the broken text [1,} fails the reading. A null data
  // followed by a second data is a duplicate, so presence has to be tracked apart from the stored
  // value.
  const EnvCase cases[] = {
      {"200 without data", R"({"code":200,"msg":"ok"})", true, true, nullptr},
      {"0 with null data", R"({"code":0,"msg":"","data":null})", true, true, nullptr},
      {"members in any order", R"({"data":[1],"msg":"m","code":0})", true, true, nullptr},
      {"404 fails with msg", R"({"code":404,"msg":"x","data":{"a":1}})", true, false, "x"},
      {"201 fails", R"({"code":201,"msg":"","data":[]})", true, false, ""},
      {"negative code", R"({"code":-2147483648,"msg":"neg"})", true, false, "neg"},
      {"failure code with unfitting data still shows msg", R"({"code":500,"msg":"x","data":{"not":"list"}})",
       true, false, "x"},
      {"success with unfitting data", R"({"code":200,"msg":"x","data":{"not":"list"}})", false, false,
       "invalid type: map, expected a sequence"},
      {"failure code with malformed data", R"({"code":500,"msg":"x","data":[1,})", false, false, "expected value"},
      {"empty object", "{}", false, false, "missing field `code`"},
      {"code only", R"({"code":0})", false, false, "missing field `msg`"},
      {"code as string", R"({"code":"200","msg":""})", false, false, "invalid type: string \"200\", expected i32"},
      {"code as float", R"({"code":200.0,"msg":""})", false, false, "floating point"},
      {"code as exponent", R"({"code":2e2,"msg":""})", false, false, "floating point"},
      {"code out of range", R"({"code":2147483648,"msg":""})", false, false, "invalid value"},
      {"msg null", R"({"code":0,"msg":null})", false, false, "invalid type: null, expected a string"},
      {"code twice", R"({"code":0,"code":0,"msg":""})", false, false, "duplicate field `code`"},
      {"data null twice", R"({"code":0,"msg":"","data":null,"data":1})", false, false, "duplicate field `data`"},
      {"case differs", R"({"Code":0,"MSG":""})", false, false, "missing field `code`"},
      {"deep undeclared", R"({"x":[[[[[[[[{"a":[[[[1]]]]}]]]]]]]],"code":0,"msg":""})", true, true, nullptr},
      {"trailing white space", "{\"code\":0,\"msg\":\"\"}\n  ", true, true, nullptr},
      {"second envelope", R"({"code":0,"msg":""}{"code":0,"msg":""})", false, false, "trailing characters"},
      {"empty body", "", false, false, "EOF while parsing a value at line 1 column 0"},
      {"html", "<!DOCTYPE html>", false, false, "expected value at line 1 column 1"},
      {"array form", R"([0,"ok",[5]])", true, true, nullptr},
      {"array form short", R"([0,"ok"])", false, false, "expected struct DaemonResponse with 3 elements"},
      {"array form long", R"([0,"ok",null,1])", false, false, "trailing characters"},
      {"top-level string", R"("x")", false, false, "expected struct DaemonResponse"},
  };
  for (const auto& c : cases) {
    auto env = parse_daemon_response<std::vector<std::int64_t>>(c.text);
    // The message must cope with both mismatches: an answer that reads against expectation has no
    // error to print.
    ASSERT_EQ(env.has_value(), c.read_ok) << c.name << ": " << (env ? "" : env.error());
    if (!c.read_ok) {
      EXPECT_NE(env.error().find(c.message), std::string::npos) << c.name << ": " << env.error();
      continue;
    }
    // The envelope is moved from here, so nothing further down the loop may use it.
    auto res = into_result(std::move(*env));
    ASSERT_EQ(res.has_value(), c.success) << c.name;
    if (!c.success) {
      EXPECT_EQ(res.error().message_text(), c.message) << c.name;
    }
  }
}

// The one pass that reads the usual answer gives what the careful reading
// gives, and declines every text it does not read whole.
TEST(Envelope, OnePassAgreesWithCarefulReading) {
  // Indexes 0, 3 and 5 are used after the loop, so new texts belong at the end.
  const char* texts[] = {
      R"({"code":200,"msg":"ok","data":[1,2]})",
      R"({"code":0,"msg":"","data":null})",
      R"({"code":0,"msg":"","x":{"deep":[[1]]},"data":[3]})",
      R"({"data":[1],"msg":"m","code":0})",
      R"({"code":404,"msg":"x","data":[1]})",
      R"({"code":0,"msg":"","data":[1,"x"]})",
      R"({"code":0,"msg":"","data":[1],"data":[2]})",
      R"({"code":0,"code":0,"msg":"","data":[1]})",
      R"({"code":0,"data":[1]})",
      R"({"code":0,"msg":"","data":[1]} x)",
      R"({"code":0,"msg":"","data":[1],})",
      "{\"code\":0,\"msg\":\"\\u00e9\",\"data\":[]}",
  };
  for (const char* text : texts) {
    // Declared inside the loop so that fields filled before a refusal cannot pass into the next
    // text.
    DaemonResponse<std::vector<std::int64_t>> fast;
    bool took = detail::read_envelope_in_one_pass(text, fast);
    auto careful = detail::read_envelope_carefully<std::vector<std::int64_t>>(text);
    // Declining is permitted. The rule runs in one direction: whatever the one pass accepts, the
    // careful reading accepts too, with equal code, msg and data.
    if (!took) continue;
    ASSERT_TRUE(careful.has_value()) << text;
    EXPECT_EQ(careful->code, fast.code) << text;
    EXPECT_EQ(careful->msg, fast.msg) << text;
    EXPECT_EQ(careful->data, fast.data) << text;
  }
  DaemonResponse<std::vector<std::int64_t>> fast;
  // The loop alone would pass if the one pass declined all texts; this line proves that it takes
  // the usual answer.
  EXPECT_TRUE(detail::read_envelope_in_one_pass(texts[0], fast));
  EXPECT_FALSE(detail::read_envelope_in_one_pass(texts[3], fast));  // data before code
  EXPECT_FALSE(detail::read_envelope_in_one_pass(texts[5], fast));  // unfitting data
}

// The result has two layers: the outer one says whether the answer was a success, the inner
// optional whether data came. An empty list and an empty string count as data.
TEST(Envelope, DataShapes) {
  auto list = into_result(*parse_daemon_response<std::vector<int>>(R"({"code":0,"msg":"","data":[]})"));
  ASSERT_TRUE(list && list->has_value());
  EXPECT_TRUE((*list)->empty());
  auto text = into_result(*parse_daemon_response<std::string>(R"({"code":0,"msg":"","data":""})"));
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, "");
  // nlohmann::json could hold null itself, yet null data comes out as an absent optional, not as a
  // stored null.
  auto none = into_result(*parse_daemon_response<nlohmann::json>(R"({"code":0,"msg":"","data":null})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A fault inside data reports its place in the whole answer.
  auto bad = parse_daemon_response<std::vector<int>>("{\"code\":0,\"msg\":\"\",\n\"data\":[1,\"x\"]}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("at line 2 column"), std::string::npos) << bad.error();
}

// ---- the error type -----------------------------------------------------

TEST(AppErrorText, Table) {
  struct E {
    AppError e;
    // Holds the complete output with its surrounding quotes, since an error is written as a bare
    // JSON string and not as an object.
    const char* json;
  };
  // The kind of error does not show in the text: invalid_code() and message() with the same words
  // give equal output. Arguments go in untouched, so " x " keeps both spaces and an empty file
  // name leaves the prefix with its trailing space.
  const E cases[] = {
      {AppError::system_info_failed(), "\"系统信息获取失败\""},
      {AppError::invalid_code(), "\"验证码无效\""},
      {AppError::message("验证码无效"), "\"验证码无效\""},
      {AppError::code_expired(), "\"验证码已过期\""},
      {AppError::invalid_argument(" x "), "\"参数无效:  x \""},
      {AppError::file_not_found(""), "\"文件未找到: \""},
      {AppError::server_not_started(), "\"velmora_server进程未启动，请按下方提示操作\""},
      {AppError::pandoc_not_installed(), "\"PANDOC_NOT_INSTALLED\""},
      {AppError::window_error("w"), "\"窗口操作失败: w\""},
      {AppError::message("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\""},
      {AppError::message(""), "\"\""},
  };
  // EXPECT keeps the loop going, so one run reports all rows that differ.
  for (const auto& c : cases) EXPECT_EQ(serialize_app_error(c.e), c.json);
}

}  // namespace
}  // namespace velmora::shell

#include "shell/models/payloads.hpp"

namespace velmora::shell {
namespace {

TEST(PayloadWriters, Shapes) {
  EXPECT_EQ(json::to_json_text(GenerateDeltaPayload{"t", "他说\"好\"\n"}),
            "{\"taskId\":\"t\",\"text\":\"他说\\\"好\\\"\\n\"}");
  EXPECT_EQ(json::to_json_text(GenerateDonePayload{"t"}), R"({"taskId":"t"})");
  // An empty message is written as an empty string, not left out.
  EXPECT_EQ(json::to_json_text(GenerateErrorPayload{"t", 500, ""}), R"({"taskId":"t","code":500,"message":""})");
  EXPECT_EQ(json::to_json_text(RebuildProgressPayload{"embed", 0, -1, "m"}),
            R"({"type":"embed","current":0,"total":-1,"message":"m"})");
  EXPECT_EQ(json::to_json_text(PandocInputBody{"/a b.docx"}), R"({"input":"/a b.docx"})");
  EXPECT_EQ(json::to_json_text(PandocOutputBody{"#", "/o.docx"}), R"({"markdown":"#","output":"/o.docx"})");
  // The same record type reads as well as writes. One member out of four is not enough, as the
  // last check shows.
  auto back = json::read_text<RebuildProgressPayload>(R"({"type":"x","current":1,"total":2,"message":""})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->total, 2);
  EXPECT_FALSE(json::read_text<RebuildProgressPayload>(R"({"type":"x"})").has_value());
}

}  // namespace
}  // namespace velmora::shell
