// The article list reply written in one pass over the answer, against the
// whole reading: the same bytes for every answer the pass takes, and a
// decline for every answer the whole reading refuses or finds empty, so
// that the caller's whole reading gives its exact text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell/models/article.hpp"
#include "shell/models/envelope.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {
namespace {

// What get_article_list replied before the one pass: the whole reading.
std::string whole_reading(std::string_view answer, const PageParams& page) {
  // Every way out without a reply starts with the same ERROR prefix, whether the text does not
  // parse, the envelope reports a failure or the data is missing. The table test relies on that
  // prefix to tell a refusal from a real reply, so a new exit here has to keep it.
  auto env = parse_daemon_response<ArticleListData>(answer);
  if (!env) return "ERROR 响应解析失败: " + env.error();
  auto data = into_result(std::move(*env));
  if (!data) return "ERROR " + data.error().message_text();
  // Two layers are peeled here: the outer one says whether the envelope was a success, the inner
  // one whether it held any data. A success with null data passes the first check and stops at
  // this one, which is why the last line dereferences twice.
  if (!*data) return "ERROR 文章列表数据为空";
  return json::to_json_text(article_page_from(std::move(**data), page));
}

// Puts the code ahead of the data, the order the pass can read. The row with the data first has to
// spell out its own envelope, as do the rows with other codes.
std::string ok(std::string_view data) { return R"({"code":200,"msg":"ok","data":)" + std::string(data) + "}"; }

// An element with every key, in the backend's order.
constexpr const char* kFull =
    R"({"id":7,"title":"文章","desc":"描述","cover":"","created_at":"2026-12-01T08:00:00Z",)"
    R"("updated_at":"2026-12-02T08:00:00Z","publish_data":{"title":"发布","desc":"发布描述",)"
    R"("files":["/u/a.png","/u/b.png"],"thumb":[],"content":"<p>x</p>","markdown":"# t\n\n![i](https://x/y.png) ![l](/u/c.png)\n",)"
    R"("autoThumb":true,"syncDraft":false,"headless":null},"pub_hash":"abc","status":1,"publish_status":2,"publish_type":1})";

// `n` copies of `element`, separated as a list's elements are.
std::string elements(std::string_view element, int n) {
  std::string out;
  // The comma goes before each copy but the first, so three copies of {} give {},{},{} and zero
  // copies give an empty string. The 300 copies used below come to 600 characters of elements and
  // 299 commas.
  for (int i = 0; i < n; ++i) (out += i ? "," : "") += element;
  return out;
}

struct Case {
  // Printed when a check fails, and also compared once by its text: the table test exempts the row
  // called data_before_code from one check. Renaming that row means changing the comparison too.
  const char* name;
  std::string answer;
  bool taken;  // the one pass writes the reply; else it declines
};

// The rows hold no expected replies, only whether the pass should take the answer. The text to
// match comes from the whole reading at run time, so a new row needs just an answer and a flag,
// and a change in the rules of the models needs no edits here.
std::vector<Case> answers() {
  std::string many = "[";
  // Remainders 0, 1 and 2 give the full element, a reordered one and one with an unknown nested
  // key. For example, 4 leaves 1 and gives status 4, id 4 and the title t4, with the type first; 5
  // leaves 2 and gives only an id, a cover and the extra key. Neighbours thus never share a key
  // order, so a reader that expects the order of the previous element is wrong at each step.
  for (int i = 0; i < 40; ++i) {
    if (i) many += ",";
    // Key orders change from element to element, and some keys come and go.
    if (i % 3 == 0) many += kFull;
    else if (i % 3 == 1)
      many += R"({"publish_type":3,"status":)" + std::to_string(i) + R"(,"id":)" + std::to_string(i) +
              R"(,"publish_data":{"files":["v.mp4"],"title":"t)" + std::to_string(i) + R"("}})";
    else many += R"({"id":)" + std::to_string(i) + R"(,"cover":"c.png","extra":{"a":[1,{"b":null}]}})";
  }
  many += "]";
  return {
      // lists and pagers
      {"empty_list", ok(R"({"list":[]})"), true},
      {"no_list", ok(R"({"pager":{"total":3}})"), true},
      {"empty_data", ok("{}"), true},
      {"one", ok(std::string(R"({"list":[)") + kFull + R"(],"pager":{"total":1,"size":20,"current":1}})"), true},
      {"many_in_changing_key_orders", ok(R"({"list":)" + many + R"(,"pager":{"total":40}})"), true},
      {"pager_first", ok(std::string(R"({"pager":{"total":9},"list":[)") + kFull + "]}"), true},
      {"pager_null", ok(R"({"list":[{"id":1}],"pager":null})"), true},
      {"pager_empty", ok(R"({"list":[],"pager":{}})"), true},
      {"pager_as_array", ok(R"({"list":[],"pager":[5,1]})"), true},
      {"pager_unknown_keys", ok(R"({"pager":{"pages":2,"total":4},"list":[]})"), true},
      {"total_at_the_top", ok(R"({"list":[],"pager":{"total":18446744073709551615}})"), true},
      {"data_as_array", ok(R"([[{"id":1}],{"total":2}])"), true},
      {"unknown_keys_everywhere",
       R"({"x":[{"y":"\u00e9"}],"code":0,"v":null,"msg":"","data":{"more":{"list":[1]},"list":[{"id":2,"zz":[[]],"publish_data":{"q":true,"title":"p"}}],"after":1}})",
       true},
      {"white_space_everywhere",
       " {\r\n \"code\" : 0 , \"msg\" : \"\" , \"data\" : { \"list\" : [ { \"id\" : 1 , \"publish_data\" : { \"files\" "
       ": [ \"a\" , \"b\" ] , \"thumb\" : [ ] } } , { } ] , \"pager\" : { \"total\" : 2 } } } \n",
       true},
      // the values of an element
      {"all_null",
       ok(R"({"list":[{"id":null,"title":null,"desc":null,"cover":null,"created_at":null,"updated_at":null,"publish_data":null,"pub_hash":null,"status":null,"publish_status":null,"publish_type":null}]})"),
       true},
      {"publish_data_all_null",
       ok(R"({"list":[{"id":1,"title":"own","publish_data":{"title":null,"desc":null,"files":null,"thumb":null,"content":null,"markdown":null,"autoThumb":null,"syncDraft":null,"headless":null}}]})"),
       true},
      {"numbers_at_the_edges",
       ok(R"({"list":[{"id":-9223372036854775808,"status":9223372036854775807,"publish_status":0,"publish_type":-1},{"id":0,"status":-0}]})"),
       true},
      {"escapes",
       ok(R"({"list":[{"id":1,"title":"q\"b\\s\/n\n\t\b\f\r u\u00e9 \u0000\u001f \ud83d\ude00","desc":"\u6587","cover":"\u0063.png","created_at":"\"","publish_data":{"thumb":["t\\1.png","x"]}}]})"),
       true},
      {"escaped_markdown_image",
       ok(R"j({"list":[{"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![a](\u3000\u56fe/\"q\".png\n)"}}]})j"),
       true},
      {"raw_unicode",
       ok("{\"list\":[{\"id\":1,\"title\":\"中文 😀 \xe2\x80\xa8 "
          "é\",\"desc\":\"\xf4\x8f\xbf\xbf\",\"cover\":\"封面.png\"}]}"),
       true},
      {"escaped_keys", ok(R"({"l\u0069st":[{"t\u0069tle":"t","id":1}]})"), true},
      {"repeated_unknown_key", ok(R"({"list":[{"x":1,"x":2,"id":3}]})"), true},
      {"element_as_array", ok(R"({"list":[[5,"t","d","",null,"u",{"thumb":["p.png"]},"h",1,2,3],{"id":6}]})"), true},
      {"publish_data_as_array",
       ok(R"({"list":[{"id":1,"publish_data":["pt","pd",["f.png"],[],"c","m",true,null,false]}]})"), true},
      // the cover rule
      {"covers",
       ok(R"({"list":[{"id":1,"cover":"own.png","publish_data":{"thumb":["t.png"]}},)"
          R"({"id":2,"cover":"","publish_data":{"thumb":["t.png"],"files":["f.png"]}},)"
          R"({"id":3,"publish_data":{"thumb":[""],"files":["f.png"]}},)"
          R"({"id":4,"publish_type":1,"publish_data":{"autoThumb":true,"files":["f.png"]}},)"
          R"j({"id":5,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![a](data:x)","files":["f.png"]}},)j"
          R"({"id":6,"publish_type":1,"publish_data":{"autoThumb":false,"files":["f.png","g.png"]}},)"
          R"({"id":7,"publish_type":3,"publish_data":{"files":["v.mp4"],"thumb":[]}},)"
          R"({"id":8,"publish_type":3,"publish_data":{"thumb":["v.png"]}},)"
          R"({"id":9,"cover":"","publish_data":{"files":[]}},)"
          R"({"id":10,"cover":"","publish_data":null},)"
          R"({"id":11,"publish_type":1,"cover":"","publish_data":{"title":"","desc":""}}]})"),
       true},
      // markdowns, contents and hashes kept as written: what their decoded texts give
      {"markdown_escapes",
       ok(R"j({"list":[{"id":1,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"\u0021[a](/u/x.png)"}},)j"
          R"j({"id":2,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![a](/u/x.png\u0029 y)"}},)j"
          R"j({"id":3,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![a](http:\/\/x\/y.png) ![b](\/u\/z.png)"}},)j"
          R"j({"id":4,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"\\![a](/u/x.png) \\u0021 \u00e9"}},)j"
          R"j({"id":5,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"\"q\"\n![a]( \t/u/x.png\n)"}},)j"
          R"j({"id":6,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"no image \u00e9\n"}},)j"
          R"j({"id":7,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"\n![a](https://x/y.png)\n![b](/u/\u56fe.png)"}},)j"
          R"j({"id":8,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"\n\n![a](/u/x.png) \u00e9 ![b](/u/y.png)"}},)j"
          R"j({"id":9,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"![a](\u3000)\n![b](/u/x.png)"}},)j"
          R"j({"id":10,"publish_type":1,"publish_data":{"autoThumb":true,"markdown":"\u0021[a](/u/x.png) ![b](/u/y.png)"}}]})j"),
       true},
      {"markdown_decoded_by_the_record_reader",
       ok(R"j({"list":[[5,"t","d","",null,"u",["pt","pd",[],[],"c","![a](/u/\"q\".png)",true,null,false],"h",1,2,1]]})j"),
       true},
      {"content_and_hash_with_escapes",
       ok(R"({"list":[{"id":1,"pub_hash":"\u00e9\"","publish_data":{"content":"<p>\"x\"\n\ud83d\ude00\/</p>","files":["a.png","b\\c.png","\u0063"],"thumb":["t.png","\n"]}}]})"),
       true},
      {"items_outgrow_the_answer", ok(R"({"list":[)" + elements("{}", 300) + "]}"), true},
      {"long_texts",
       ok(R"({"list":[{"id":1,"title":")" + std::string(5000, 't') + R"(","desc":")" + std::string(3000, 'd') +
          R"(","cover":")" + std::string(70000, 'c') + R"("}]})"),
       true},
      // declined: the whole reading gives no data, a message or a failure
      {"data_null", ok("null"), false},
      {"data_absent", R"({"code":0,"msg":""})", false},
      {"failure_code", R"({"code":500,"msg":"服务器错误","data":{"list":[]}})", false},
      {"failure_code_no_data", R"({"code":401,"msg":"未登录"})", false},
      {"data_before_code", R"({"data":{"list":[{"id":1}]},"code":0,"msg":""})", false},
      {"data_not_an_object", ok(R"("list")"), false},
      {"list_null", ok(R"({"list":null})"), false},
      {"list_an_object", ok(R"({"list":{}})"), false},
      {"list_twice", ok(R"({"list":[],"list":[]})"), false},
      {"pager_wrong_type", ok(R"({"list":[],"pager":"x"})"), false},
      {"pager_total_negative", ok(R"({"list":[],"pager":{"total":-1}})"), false},
      {"pager_total_null", ok(R"({"list":[],"pager":{"total":null}})"), false},
      {"pager_total_float", ok(R"({"list":[],"pager":{"total":1.5}})"), false},
      {"pager_twice", ok(R"({"pager":{},"list":[],"pager":null})"), false},
      {"id_as_text", ok(R"({"list":[{"id":1},{"id":"2"}]})"), false},
      {"id_too_large", ok(R"({"list":[{"id":9223372036854775808}]})"), false},
      {"id_fraction", ok(R"({"list":[{"id":1.0}]})"), false},
      {"id_exponent", ok(R"({"list":[{"id":1e2}]})"), false},
      {"id_leading_zero", ok(R"({"list":[{"id":01}]})"), false},
      {"title_twice", ok(R"({"list":[{"title":"a","id":1,"title":"b"}]})"), false},
      {"title_a_number", ok(R"({"list":[{"title":5}]})"), false},
      {"thumb_not_a_list", ok(R"({"list":[{"publish_data":{"thumb":"t.png"}}]})"), false},
      {"file_not_a_string", ok(R"({"list":[{"publish_data":{"files":["a",null]}}]})"), false},
      {"auto_thumb_a_string", ok(R"({"list":[{"publish_data":{"autoThumb":"true"}}]})"), false},
      {"publish_data_a_string", ok(R"({"list":[{"publish_data":"x"}]})"), false},
      {"publish_data_key_twice", ok(R"({"list":[{"publish_data":{"desc":"a","desc":"b"}}]})"), false},
      {"element_too_long_array", ok(R"({"list":[[1,"t","d","c","a","u",null,"h",1,2,3,4]]})"), false},
      {"element_a_number", ok(R"({"list":[1]})"), false},
      {"bad_escape", ok(R"({"list":[{"title":"\x"}]})"), false},
      {"lone_surrogate", ok(R"({"list":[{"title":"\ud800"}]})"), false},
      {"content_bad_escape", ok(R"({"list":[{"publish_data":{"content":"a\x"}}]})"), false},
      {"content_lone_leading_surrogate", ok(R"({"list":[{"publish_data":{"content":"\ud800x"}}]})"), false},
      {"content_lone_trailing_surrogate", ok(R"({"list":[{"publish_data":{"content":"\udc00"}}]})"), false},
      {"content_leading_surrogate_before_a_letter", ok(R"({"list":[{"publish_data":{"content":"\ud800\u0041"}}]})"),
       false},
      {"content_short_hex_escape", ok(R"({"list":[{"publish_data":{"content":"\u00e"}}]})"), false},
      {"content_not_a_string", ok(R"({"list":[{"publish_data":{"content":1}}]})"), false},
      {"markdown_bad_escape", ok(R"({"list":[{"publish_data":{"markdown":"![a](/u/x.png)\a"}}]})"), false},
      {"markdown_raw_control_character", ok("{\"list\":[{\"publish_data\":{\"markdown\":\"a\nb\"}}]}"), false},
      {"markdown_invalid_utf8", ok("{\"list\":[{\"publish_data\":{\"markdown\":\"\\n\xff\"}}]}"), false},
      {"hash_bad_escape", ok(R"({"list":[{"pub_hash":"\u12g4"}]})"), false},
      {"later_file_bad_escape", ok(R"({"list":[{"publish_data":{"files":["a.png","\q"]}}]})"), false},
      {"invalid_utf8", ok("{\"list\":[{\"title\":\"a\xff\"}]}"), false},
      {"surrogate_in_utf8", ok("{\"list\":[{\"title\":\"\xed\xa0\x80\"}]}"), false},
      {"overlong_utf8", ok("{\"list\":[{\"title\":\"\xc0\xaf\"}]}"), false},
      {"raw_control_character", ok("{\"list\":[{\"title\":\"a\tb\"}]}"), false},
      {"truncated", ok(R"({"list":[{"id":1},{"title":"abc)").substr(0, 40), false},
      {"trailing_comma_in_element", ok(R"({"list":[{"id":1,}]})"), false},
      {"trailing_comma_in_list", ok(R"({"list":[{"id":1},]})"), false},
      {"trailing_comma_in_files", ok(R"({"list":[{"publish_data":{"files":["a",]}}]})"), false},
      {"missing_colon", ok(R"({"list":[{"id" 1}]})"), false},
      {"unknown_value_broken", ok(R"({"list":[{"x":[1,}]})"), false},
      {"text_after_the_answer", ok(R"({"list":[]})") + " x", false},
      {"not_json", "<html>", false},
  };
}

TEST(ArticlePagePass, WritesTheWholeReadingsReplyOrDeclines) {
  // The page comes from the caller and not from the answer, so each answer is tried with the
  // defaults, with ordinary values, and with zero beside the largest 64-bit unsigned number, where
  // adding even one would wrap around.
  const PageParams pages[] = {{}, {3, 50}, {0, 18446744073709551615u}};
  for (const Case& c : answers()) {
    for (const PageParams& page : pages) {
      std::string expected = whole_reading(c.answer, page);
      // Told that the answer is well-formed UTF-8 only when it is, as a
      // decoded answer always is.
      for (bool utf8_checked : {false, utf8_valid(c.answer)}) {
        // Starts with old text so that a pass that appended to the string instead of replacing it
        // would fail the comparison. After a decline the string is not looked at, so nothing here
        // promises what it then holds.
        std::string reply = "left over";
        // For a row with invalid bytes both rounds pass false, since the promise of valid UTF-8
        // may not be made for it; the pass then has to find the bad bytes itself. The split is
        // left at its default here and forced in the loop below.
        bool took = article_page_reply_in_one_pass(c.answer, page, reply, utf8_checked);
        EXPECT_EQ(took, c.taken) << c.name << ": " << expected;
        if (took) {
          EXPECT_EQ(reply, expected) << c.name;
        }
        // Cut into pieces whatever the list's size: the same answer.
        for (std::size_t pieces : {2, 3}) {
          std::string cut = "left over";
          // Compared with the uncut run and not with the table, so a failure here points at the
          // cutting. Empty lists, lists shorter than the number of pieces and answers with no list
          // at all go through this as well.
          EXPECT_EQ(article_page_reply_in_one_pass(c.answer, page, cut, utf8_checked, json::ListSplit{pieces}), took)
              << c.name << " in " << pieces;
          if (took) {
            EXPECT_EQ(cut, reply) << c.name << " in " << pieces;
          }
        }
      }
      // What the pass declines the whole reading refuses, except an
      // envelope in an order the pass does not read.
      if (!c.taken && std::string_view(c.name) != "data_before_code") {
        // A decline sends the caller to the whole reading, so declining an answer that reading
        // accepts costs a second read but no wrong reply. This check keeps such cases to the one
        // exempt row: any other declined row must be an error there too.
        EXPECT_TRUE(expected.starts_with("ERROR ")) << c.name << ": " << expected;
      }
    }
  }
}

// Lists cut where the guesses meet strings and nested records, broken
// elements and escapes: the reply of the list on one thread, or the same
// decline.
TEST(ArticlePagePass, InPieces) {
  // The nested record has a title, braces and commas of its own, so a cut that lands inside it
  // meets text that looks much like the start or end of an element.
  const std::string plain = R"({"id":1,"title":"t","publish_data":{"title":"p","thumb":["a.png"]},"status":1})";
  auto body = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + plain;
    return s;
  };
  // Makes one title the bulk of its list. That list is 380 characters long and the filler covers
  // offsets 14 to 213, so a cut at the middle, 190, falls inside the string. The next },{ after it
  // is part of the title and not a boundary between elements.
  const std::string filler(200, 'x');
  // The first four lists have at most three elements, fewer than the largest number of pieces. In
  // the last three the broken element comes after 15 or 30 good ones, so a fault far from the
  // start must still decline the whole answer, although the elements before it read well.
  const std::string lists[] = {
      "[]",
      "[" + body(1) + "]",
      "[" + body(2) + "]",
      "[" + body(3) + "]",
      "[" + body(40) + "]",
      R"([{},{"title":")" + filler + R"(},{}]"},)" + body(2) + "]",
      R"([{"id":1,"publish_data":{"id":2}},{"id":3,"publish_data":{"id":4}},{"id":5}])",
      "[" + body(10) + R"(,{"title":"\u00e9\n"},)" + body(20) + "]",
      "[" + body(15) + R"(,{"id":"x"},)" + body(15) + "]",
      "[" + body(30) + R"(,{"status":1.5}])",
      "[" + body(30) + R"(,{"id":1,"id":2}])",
  };
  for (const std::string& list : lists) {
    // The pager follows the list, so the reading has to go on correctly behind the last piece. Its
    // total of 7 is unrelated to the number of elements, which shows that the total is taken from
    // the pager and not counted.
    const std::string answer = ok(R"({"list":)" + list + R"(,"pager":{"total":7}})");
    std::string one;
    // One piece sets the standard for the runs below, and there is no table of flags: a decline
    // here only has to be repeated by the cut runs. Passing true for the UTF-8 check is correct
    // because these answers are plain ASCII, the accented letter being written as an escape.
    const bool took = article_page_reply_in_one_pass(answer, PageParams{}, one, true, json::ListSplit{1});
    if (took) {
      EXPECT_EQ(one, whole_reading(answer, PageParams{})) << list;
    }
    for (std::size_t pieces : {2, 3, 4}) {
      std::string cut;
      // The result must not depend on the number of pieces, in either direction: a cut may not
      // lose an answer the single piece takes, nor accept a list whose fault lies in one piece
      // only.
      EXPECT_EQ(article_page_reply_in_one_pass(answer, PageParams{}, cut, true, json::ListSplit{pieces}), took)
          << list << " in " << pieces;
      if (took) {
        EXPECT_EQ(cut, one) << list << " in " << pieces;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::shell
