// The accounts reply written straight from the answer text, against the
// reply of the answer read whole into records and converted (the careful
// way), for lists of every shape and for broken answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "shell/models/account.hpp"
#include "shell/sidecars/client.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {
namespace {

std::string answer(const std::string& data) { return R"({"code":200,"msg":"ok","data":)" + data + "}"; }

AppResult<std::string> careful(const std::string& text) {
  std::string reply;
  return detail::list_reply_carefully<AccountRaw>(AppResult<std::string>(text), reply, account_item_from_raw);
}

AppResult<std::string> direct(const std::string& text) {
  return detail::list_reply_direct<AccountRaw>(AppResult<std::string>(text), AccountItemWriter{},
                                               account_item_from_raw);
}

// The reply as get_accounts writes it: in pieces on several threads, or on
// one when the pieces decline. Cut into 2, 3 and 4 pieces, whatever the
// list's size, it gives the one-thread reply or its failure text.
void expect_same_in_pieces(const std::string& text) {
  const auto want = direct(text);
  for (std::size_t pieces : {2, 3, 4}) {
    std::string reply;
    const bool taken = account_list_reply_in_pieces(text, reply, utf8_valid(text), json::ListSplit{pieces});
    const auto got = taken ? AppResult<std::string>(reply) : direct(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << pieces << ": " << text;
    if (want) {
      EXPECT_EQ(*got, *want) << pieces << ": " << text;
    } else {
      EXPECT_EQ(got.error().text(), want.error().text()) << pieces << ": " << text;
    }
  }
}

// Nested arrays `depth` deep around a 1.
std::string nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(AccountList, PinnedReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {answer("[]"), "[]"},
      {answer("null"), "[]"},
      {R"({"code":0,"msg":""})", "[]"},
      {answer(R"([{"id":4,"name":"a","platform":{"id":2,"name":"P","icon":"i.png","plat_type":"video"},)"
              R"("flags":{"x":1,"a":[true,null,"s"]},"proxy_id":"7","categories":[{"id":1,"name":"g"}]}])"),
       R"([{"id":4,"name":"a","avatar":null,"login":null,"host":null,"manager_addr":null,"login_time":null,)"
       R"("created_at":null,"platform_id":null,"sort":null,"fingerprint":null,)"
       R"("flags":"{\"a\":[true,null,\"s\"],\"x\":1}","proxy_id":7,"platform_name":"P","platform_icon":"i.png",)"
       R"("plat_type":"video","categories":[{"id":1,"name":"g","description":null,"account_count":null,)"
       R"("created_at":null,"updated_at":null}],"remark":null}])"},
      {answer(R"([{"sort":-0,"flags":-0,"fingerprint":"+012","name":"\u00e9\/\"","categories":null}])"),
       R"([{"id":null,"name":"é/\"","avatar":null,"login":null,"host":null,"manager_addr":null,"login_time":null,)"
       R"("created_at":null,"platform_id":null,"sort":0,"fingerprint":12,"flags":"0","proxy_id":null,)"
       R"("platform_name":null,"platform_icon":null,"plat_type":null,"categories":[],"remark":null}])"},
  };
  for (const auto& [text, reply] : cases) {
    auto r = direct(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, reply) << text;
    EXPECT_EQ(careful(text).value(), reply) << text;
    expect_same_in_pieces(text);
  }
}

// Each account, alone and in the middle of a list, gives the same reply as
// the careful reading; `one_pass` says the answer is written straight from
// the text rather than read again.
TEST(AccountList, SameReplyAsTheCarefulReading) {
  struct Case {
    std::string account;
    bool one_pass = true;
  };
  const std::string full =
      R"({"id":18446744073709551615,"created_at":"2024-01-02 03:04:05","updated_at":"u","name":"账号 1",)"
      R"("avatar":"https://a.example/x.png?a=1&b=2","login":true,"host":"h","manager_addr":"127.0.0.1:9",)"
      R"("login_time":"t","platform_id":0,"sort":-9223372036854775808,"fingerprint":3,"flags":"plain",)"
      R"("proxy_id":2,"platform":{"id":1,"created_at":"c","updated_at":"u","name":"平台","plat_type":"video",)"
      R"("icon":"p.png","login_path":"/l","status":255,"article":true,"graph_text":false,"video":null},)"
      R"("categories":[{"id":1,"name":"分组","description":"d","account_count":-5,"created_at":"c",)"
      R"("updated_at":"u"},{"account_count":9223372036854775807}],"remark":"r"})";
  const Case cases[] = {
      {full},
      {"{}"},
      {R"({"id":null,"name":null,"login":null,"platform":null,"categories":[],"remark":null})"},
      // Escapes in every kind of string, and raw Unicode.
      {R"({"name":"a\"b\\c\n\t\u0001\u00e9\ud83d\ude00\/","avatar":"\u0026","remark":"€ 𝄞",)"
       R"("platform":{"name":"\u5e73","icon":"\\"},"categories":[{"name":"\"","description":"\u2028"}]})"},
      // Keys in reverse order, unknown keys with values of every kind.
      {R"({"remark":"r","categories":[{"updated_at":"u","id":2}],"platform":{"video":true,"name":"P"},)"
       R"("proxy_id":1,"flags":1,"fingerprint":1,"sort":1,"platform_id":1,"login_time":"l","extra":{"a":[1,{}]},)"
       R"("manager_addr":"m","host":"h","login":false,"avatar":"a","name":"n","updated_at":"u","created_at":"c",)"
       R"("id":1,"z":null})"},
      {R"({"sort":0,"platform_id":18446744073709551615,"id":0})"},
      // Integers at the edges of their short and full forms.
      {R"({"id":9999999999999999999,"platform_id":10000000000000000000,"sort":999999999999999999})"},
      {R"({"sort":-999999999999999999,"categories":[{"account_count":-9223372036854775807}]})"},
      {R"({"sort":9223372036854775807,"platform":{"status":0,"id":18446744073709551615}})"},
      // Empty strings, records and lists; keys that begin like declared ones;
      // an unknown key longer than a block.
      {R"({"name":"","avatar":"","platform":{},"categories":[{}]})"},
      {R"({"ids":1,"id":2,"names":"x","name":"n","platform":{"names":"q","name":"p"}})"},
      {R"({"a_long_unknown_member_key_here":1,"id":2})"},
      // The benchmark's shape, and its keys in another order.
      {R"({"categories":[{"id":1,"name":"分组"}],"flags":"{\"n\":0,\"ua\":\"Mozilla/5.0\"}","id":1,)"
       R"("login":true,"name":"账号 0","platform":{"icon":"p.png","id":3,"name":"平台","plat_type":"video"},)"
       R"("platform_id":3,"proxy_id":"0"})"},
      {R"({"proxy_id":"6","platform_id":3,"platform":{"plat_type":"video","name":"平台","id":3,"icon":"p.png"},)"
       R"("name":"账号 1","login":false,"id":2,"flags":{"ua":"Mozilla/5.0","n":1},"categories":[{"name":"分组","id":1}]})"},
      {R"( { "id" : 5 , "name" : "spaced" , "flags" : { "b" : 1 , "a" : [ 1 , 2 ] } } )"},
  };
  // The loosely typed members, each as every kind of value.
  const char* loose[] = {
      "null",
      "5",
      "0",
      "-0",
      "-5",
      "5.0",
      "1e2",
      "-1.5e-3",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890",
      R"("7")",
      R"("+7")",
      R"("007")",
      R"("-7")",
      R"("7a")",
      R"("")",
      R"("18446744073709551616")",
      R"("a\"b\u00e9")",
      "true",
      "false",
      "{}",
      "[]",
      R"({"ua":"Mozilla/5.0","n":1})",
      R"({"a":1,"b":{"c":[1,2.5,-0,"x"]}})",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"\u0061":1,"b":"\n"})",
      R"({"é":1,"z":2})",
      R"({"z":1,"é":2})",
      R"([1,"two",null,{}])",
      R"({"k":18446744073709551616,"f":0.1,"g":1E+2})",
      // Objects of plain members in and out of key order, with every kind
      // of short value, escapes, Unicode and empty keys and containers.
      R"({"n":0,"ua":"Mozilla/5.0"})",
      R"({"a":-1,"b":true,"c":false,"d":null,"e":"","f":"账号"})",
      R"({"":1,"a":2})",
      R"({"a":1,"":2})",
      R"({"B":1,"a":2})",
      R"({"a":1,"B":2})",
      R"({"a":1,"ab":2})",
      R"({"ab":1,"a":2})",
      R"({"a":1,"a":1})",
      R"({"a":9223372036854775807,"b":-9223372036854775808,"c":18446744073709551615})",
      R"({"a":-999999999999999999,"b":999999999999999999,"c":0})",
      R"({"a":-0})",
      R"({"a":"x\"y"})",
      R"({"a\u0062":1})",
      R"({"a":"\u00e9","b":"é"})",
      R"({"a":{},"b":[]})",
      R"({"a":1.5})",
      R"({ "a":1})",
      R"({"a":1 })",
      R"({"a" :1})",
      // Identifiers as strings and numbers at their edges.
      R"("1234567890123456789")",
      R"("12345678901234567890")",
      R"("0")",
      R"("00")",
      R"("+")",
      R"("€")",
      "1234567890123456789",
      "12345678901234567890",
      "-1",
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const char* key : {"fingerprint", "flags", "proxy_id"})
    for (const char* v : loose) all.push_back({std::string(R"({"id":1,")") + key + "\":" + v + "}"});
  // Deep values within the nesting limit (answer, list, record, then the value).
  all.push_back({R"({"flags":)" + nested(125) + "}"});
  all.push_back({R"({"fingerprint":)" + nested(125) + "}"});
  // Forms the one pass leaves to the careful reading.
  all.push_back({R"([1,"c","u","n",null,true,null,null,null,3,-1,"5",{"b":1,"a":2},7,null,null,"r"])", false});
  all.push_back({R"({"platform":[1,"c","u","P","video","i",null,1,true,false,null]})", false});
  all.push_back({R"({"categories":[[1,"g",null,2,null,null]]})", false});

  for (const auto& c : all) {
    for (const std::string& data : {"[" + c.account + "]", "[" + full + "," + c.account + "," + full + "]"}) {
      std::string text = answer(data);
      auto want = careful(text);
      ASSERT_TRUE(want.has_value()) << text << ": " << want.error().text();
      auto got = direct(text);
      ASSERT_TRUE(got.has_value()) << text << ": " << got.error().text();
      EXPECT_EQ(*got, *want) << text;
      std::string reply;
      EXPECT_EQ(detail::write_list_in_one_pass(text, reply, AccountItemWriter{}), c.one_pass) << text;
      // Told that the text is well-formed, as the client's decoded answers are.
      std::string known;
      EXPECT_EQ(detail::write_list_in_one_pass(text, known, AccountItemWriter{AccountItemWriter::Text::WellFormedUtf8}),
                c.one_pass)
          << text;
      if (c.one_pass) {
        EXPECT_EQ(known, reply) << text;
      }
      expect_same_in_pieces(text);
    }
  }
}

TEST(AccountList, ManyAccountsInOneReply) {
  // Past the point where the reply's room is estimated, with items both
  // larger and smaller than their elements.
  std::string data = "[";
  for (int i = 0; i < 300; ++i) {
    if (i) data += ",";
    data += i % 3 == 0 ? "{}"
                       : R"({"id":)" + std::to_string(i) + R"(,"name":"n\u00e9)" + std::to_string(i) +
                             R"(","flags":{"n":)" + std::to_string(i) + R"(},"categories":[{"id":1},{"id":2}]})";
  }
  data += "]";
  std::string text = answer(data);
  auto got = direct(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, careful(text).value());
  expect_same_in_pieces(text);
}

// An element that ends where its text ends is written whole, and each of
// its truncations is declined, without a byte read past the end (the
// element stands in a buffer of its own size).
TEST(AccountList, ElementAtTheEndOfItsText) {
  const std::string element =
      R"({"id":1,"name":"账号","flags":{"n":0,"ua":"x"},"proxy_id":"7","platform":{"name":"P"},)"
      R"("categories":[{"id":1,"name":"g"}]})";
  const std::string want = careful(answer("[" + element + "]")).value();
  for (std::size_t n = 1; n <= element.size(); ++n) {
    auto buffer = std::make_unique<char[]>(n);
    std::memcpy(buffer.get(), element.data(), n);
    json::TextReader r(std::string_view(buffer.get(), n));
    std::string out;
    json::Writer w(out);
    const bool taken = AccountItemWriter{}(r, w);
    EXPECT_EQ(taken, n == element.size()) << n;
    if (n == element.size()) {
      EXPECT_EQ("[" + out + "]", want);
      EXPECT_EQ(r.pos(), n);
    }
  }
}

// A writer kept for a second list whose text stands where the first stood,
// with the same length, checks that text again.
TEST(AccountList, OneWriterForTwoListsInOneBuffer) {
  std::string text = answer(R"([{"name":"ab"},{"name":"cd"}])");
  AccountItemWriter writer;
  std::string reply;
  ASSERT_TRUE(detail::write_list_in_one_pass(text, reply, writer));
  text[text.find("ab")] = '\xff';
  EXPECT_FALSE(detail::write_list_in_one_pass(text, reply, writer));
}

// Broken answers fail with the careful reading's text, whatever the one pass
// met first.
TEST(AccountList, BrokenAnswersKeepTheirFailureTexts) {
  const std::pair<std::string, std::string> pinned[] = {
      {answer(R"([{"id":-1}])"), "响应解析失败: invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {answer(R"([{"id":1,"id":2}])"), "响应解析失败: duplicate field `id` at line 1 column 45"},
      {R"({"code":500,"msg":"账号服务不可用","data":[{"id":"x"}]})", "账号服务不可用"},
  };
  for (const auto& [text, message] : pinned) {
    auto r = direct(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), message) << text;
    expect_same_in_pieces(text);
  }
  const std::string broken[] = {
      "",
      "not json",
      answer("5"),
      answer(R"(["account"])"),
      answer(R"([{"id":1.5}])"),
      answer(R"([{"name":5}])"),
      answer(R"([{"login":"yes"}])"),
      answer(R"([{"sort":9223372036854775808}])"),
      answer(R"([{"sort":1.0}])"),
      answer(R"([{"name":"a\x"}])"),
      answer(R"([{"name":"a)"),
      answer(R"([{"flags":1e400}])"),
      answer(R"([{"fingerprint":-1e400}])"),
      answer(R"([{"flags":{"a":1,}}])"),
      answer(R"([{"proxy_id":[1,]}])"),
      answer(R"([{"flags":tru}])"),
      answer(R"([{"flags":)" + nested(126) + "}]"),
      answer(R"([{"proxy_id":)" + nested(126) + "}]"),
      answer(R"([{"platform":{"status":256}}])"),
      answer(R"([{"platform":{"name":"a","name":"b"}}])"),
      answer(R"([{"platform":"P"}])"),
      answer(R"([{"categories":[null]}])"),
      answer(R"([{"categories":{"id":1}}])"),
      answer(R"([{"categories":[{"account_count":"1"}]}])"),
      answer(R"([{"id":1},])"),
      answer(R"([{"id":1}] )") + "x",
      answer("[[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18]]"),
      R"({"code":200,"data":[],"msg":"ok","data":[]})",
      R"({"code":200,"data":[{"id":-1}],"msg":"ok"})",
      R"({"data":[],"msg":"ok"})",
      // Ill-formed UTF-8 in a string, also after a well-formed element.
      answer("[{\"name\":\"a\xff\"}]"),
      answer("[{\"id\":1},{\"name\":\"\xc3\"}]"),
      answer("[{\"remark\":\"\xed\xa0\x80\"}]"),
      answer("[{\"flags\":{\"a\":\"\xc0\xaf\"}}]"),
      answer("[{\"name\":\"a\x01\"}]"),
      answer(R"([{"id":01}])"),
      answer(R"([{"sort":-01}])"),
      answer(R"([{"sort":-}])"),
      answer(R"([{"id":1}{"id":2}])"),
      answer(R"([{"id":1,}])"),
      answer(R"([{"categories":[{"id":1},]}])"),
      answer(R"([{"flags":{"a":01}}])"),
      answer(R"([{"flags":{"a":"x}}])"),
      answer(R"([{"flags":{"a"}}])"),
      answer(R"([{"proxy_id":"1","proxy_id":"2"}])"),
      answer(R"([{"platform":{"name":"a"},"platform":{"name":"b"}}])"),
      answer(R"([{"id":1,"name":"n","id":2}])"),
  };
  for (const auto& text : broken) {
    auto want = careful(text);
    ASSERT_FALSE(want.has_value()) << text;
    auto got = direct(text);
    ASSERT_FALSE(got.has_value()) << text << " read as " << *got;
    EXPECT_EQ(got.error().text(), want.error().text()) << text;
    expect_same_in_pieces(text);
  }
}

// Lists cut where the guesses meet strings, broken elements and escapes
// the quick writer leaves to the careful one: the pieces are kept when
// every element was read and every guess was a boundary, and the reply is
// the one-thread reply or its failure either way.
TEST(AccountList, InPieces) {
  const std::string plain = R"({"id":1,"name":"a","flags":{"n":1},"platform":{"name":"P"},"categories":[{"id":1}]})";
  auto body = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + plain;
    return s;
  };
  auto list = [&](int n) { return "[" + body(n) + "]"; };
  const std::string filler(200, 'x');
  const std::string nested_first_key = R"({"id":1,"categories":[{"id":1},{"id":2},{"id":3},{"id":4},{"id":5}]})";
  struct Case {
    const char* name;
    std::string data;
    bool taken;  // with 3 pieces
  } cases[] = {
      {"empty", "[]", false},
      {"one", list(1), false},
      {"two", list(2), true},
      {"three", list(3), true},
      {"many", list(40), true},
      // An empty first element: the guess is the next "},{", here within
      // a name.
      {"name_holding_a_boundary", R"([{},{"name":")" + filler + R"(},{}]"},)" + plain + "," + plain + "]", false},
      // Each element's first key also opens its categories: the guesses
      // meet them first.
      {"categories_with_the_first_key", "[" + nested_first_key + "," + nested_first_key + "]", false},
      {"escape_for_the_careful_writer", "[" + body(10) + R"(,{"name":"\u00e9"},)" + body(20) + "]", true},
      {"broken_in_the_second_piece", "[" + body(15) + R"(,{"id":-1},)" + body(15) + "]", false},
      {"broken_in_the_last_piece", "[" + body(30) + R"(,{"id":"x"}])", false},
      {"repeated_key_in_the_last_piece", "[" + body(30) + R"(,{"id":1,"id":2}])", false},
  };
  for (const Case& c : cases) {
    const std::string text = answer(c.data);
    std::string reply;
    EXPECT_EQ(account_list_reply_in_pieces(text, reply, true, json::ListSplit{3}), c.taken) << c.name;
    if (c.taken) {
      EXPECT_EQ(reply, direct(text).value()) << c.name;
    }
    expect_same_in_pieces(text);
  }
}

}  // namespace
}  // namespace velmora::shell
