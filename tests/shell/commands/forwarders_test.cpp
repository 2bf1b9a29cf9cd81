// The commands that forward one request to the backend: exact request bytes
// and what the page receives, as tables of cases.
#include <gtest/gtest.h>

#include "command_shell.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

// These three bodies are success envelopes that differ only in their data: key absent, null, or an
// object. Both 200 and 0 serve as success codes. The difference matters per command:
// get_publish_records and get_record_info turn an absent data into an empty list, get_article_list
// refuses a null one, and the commands whose result is "null" discard the object.
constexpr const char* kNoData = R"({"code":200,"msg":"ok"})";
constexpr const char* kNullData = R"({"code":0,"msg":"","data":null})";
constexpr const char* kObjectData = R"({"code":200,"msg":"ok","data":{"id":1}})";

// One row is one complete exchange: the arguments go in, a scripted reply comes back, and both the
// outgoing request and the page's result are checked. An empty body also means that no
// Content-Type is expected, so a command that posts an empty object must be written as "{}", as
// the retry rows do.
struct Forward {
  const char* name;
  const char* cmd;
  const char* args;
  const char* answer;  // scripted body, HTTP 200
  const char* method;
  // Compared as text, so the order and the encoding of the query count. For range "a&b c%" the row
  // wants range=a%26b%20c%25, encoded exactly once. An absent optional is left out, while an empty
  // one is still sent: range "" gives "?range=".
  const char* target;
  // Key order is part of the check. The bind row passes its keys shuffled and with an extra one,
  // and expects them back in the order work_id, work_url, candidate_id, ack_unverified,
  // expected_version, without the extra.
  const char* body;  // exact request body
  bool ok;
  // With ok set this must be the whole result, keys in the order the page receives them. Otherwise
  // it is only a prefix, so a row may stop at "响应解析失败: " and leave the parser's own wording open.
  const char* result;  // the JSON result, or the start of the error text
};

// Some results come from the request and not from the reply. In list_defaults the backend's pager
// says size 5 and current 5, yet the page gets page 1 and page_size 20, the defaults for an empty
// page object; only total 3 is taken over. The parse errors name the column just past the bad
// value: in list_broken_element the text "2" ends at column 53 and the message says 54. For
// save_article the sign of tempId picks the route: 0 goes to /article/update/0, -1 to
// /article/create.
const Forward kForwards[] = {
    // articles
    {"list_defaults", "get_article_list", R"({"params":{"page":{}}})",
     R"({"code":200,"msg":"","data":{"list":[],"pager":{"total":3,"size":5,"current":5}}})", "GET",
     "/article/list?simple=true", "", true, R"({"list":[],"total":3,"page":1,"page_size":20})"},
    {"list_all_pairs", "get_article_list", R"({"params":{"page":{"current":2,"size":10},"type":1,"status":0}})",
     R"({"code":0,"msg":"","data":{"list":[{"id":4,"title":"t"}]}})", "GET",
     "/article/list?current=2&size=10&type=1&status=0&simple=true", "", true,
     R"({"list":[{"id":4,"title":"t","desc":null,"cover":null,"status":null,"publish_status":null,"publish_type":null,"created_at":null,"updated_at":null}],"total":0,"page":2,"page_size":10})"},
    {"list_negative_status", "get_article_list", R"({"params":{"page":{"current":null},"status":-1}})",
     R"({"code":0,"msg":"","data":{}})", "GET", "/article/list?status=-1&simple=true", "", true,
     R"({"list":[],"total":0,"page":1,"page_size":20})"},
    {"list_without_data", "get_article_list", R"({"params":{"page":{}}})", kNullData, "GET",
     "/article/list?simple=true", "", false, "文章列表数据为空"},
    // read whole when the one pass declines: the same reply, the same failure texts
    {"list_data_before_code", "get_article_list", R"({"params":{"page":{}}})",
     R"({"data":{"list":[{"id":4,"cover":"","publish_data":{"files":["f.png"]}}]},"code":0,"msg":""})", "GET",
     "/article/list?simple=true", "", true,
     R"({"list":[{"id":4,"title":null,"desc":null,"cover":"f.png","status":null,"publish_status":null,"publish_type":null,"created_at":null,"updated_at":null}],"total":0,"page":1,"page_size":20})"},
    {"list_broken_element", "get_article_list", R"({"params":{"page":{}}})",
     R"({"code":0,"msg":"","data":{"list":[{"id":1},{"id":"2"}]}})", "GET", "/article/list?simple=true", "", false,
     "响应解析失败: invalid type: string \"2\", expected i64 at line 1 column 54"},
    {"list_broken_pager", "get_article_list", R"({"params":{"page":{}}})",
     R"({"code":0,"msg":"","data":{"list":[{"id":1}],"pager":{"total":-1}}})", "GET", "/article/list?simple=true", "",
     false, "响应解析失败: invalid value: integer `-1`, expected u64 at line 1 column 65"},
    {"list_error_code", "get_article_list", R"({"params":{"page":{}}})",
     R"({"code":500,"msg":"服务器错误","data":[1,2]})", "GET", "/article/list?simple=true", "", false, "服务器错误"},
    {"article_all_null", "get_article", R"({"id":18446744073709551615})", kNullData, "GET",
     "/article/get/18446744073709551615", "", true,
     R"({"id":null,"publish_type":null,"status":null,"publish_data":null})"},
    {"article_detail", "get_article", R"({"id":3})",
     R"({"code":200,"msg":"","data":{"id":3,"status":1,"publish_type":2,"title":"x","publish_data":{"title":"T","content":"<p>","autoThumb":true,"syncDraft":true,"headless":false,"markdown":"# m"}}})",
     "GET", "/article/get/3", "", true,
     R"({"id":3,"publish_type":2,"status":1,"publish_data":{"title":"T","desc":null,"files":null,"thumb":null,"markdown":"# m"}})"},
    {"create_article_no_title", "create_article", "{}", kObjectData, "POST", "/article/create", R"({"title":""})", true,
     "null"},
    {"create_article_null_title", "create_article", R"({"title":null})", kObjectData, "POST", "/article/create",
     R"({"title":""})", true, "null"},
    {"create_graph_text_video_first", "create_graph_text", R"({"title":"t","desc":"d","files":["a.mp4"],"thumb":[]})",
     kObjectData, "POST", "/article/graphText", R"({"title":"t","desc":"d","files":["a.mp4"],"thumb":[]})", true,
     "null"},
    {"create_video_given_thumb", "create_video", R"({"title":"t","desc":"","files":["a.mp4"],"thumb":["c.png"]})",
     kObjectData, "POST", "/article/video", R"({"title":"t","desc":"","files":["a.mp4"],"thumb":["c.png"]})", true,
     "null"},
    {"create_video_nothing", "create_video", R"({"title":"t","desc":"","files":[],"thumb":[]})", kNoData, "POST",
     "/article/video", R"({"title":"t","desc":"","files":[],"thumb":[]})", true, "null"},
    {"update_image_post", "update_article", R"({"id":5,"title":"t","desc":"d","files":["p.jpeg"],"thumb":[]})",
     kObjectData, "POST", "/article/update/5",
     R"({"title":"t","desc":"d","files":["p.jpeg"],"thumb":[],"autoThumb":false,"syncDraft":false,"headless":false})",
     true, "null"},
    {"delete_article", "delete_article", R"({"id":9})", kObjectData, "DELETE", "/article/delete/9", "", true, "null"},
    // answers that are not envelopes
    {"not_json", "delete_article", R"({"id":9})", "<html>", "DELETE", "/article/delete/9", "", false, "响应解析失败: "},
    {"trailing_text", "delete_article", R"({"id":9})", R"({"code":0,"msg":"","data":null} x)", "DELETE",
     "/article/delete/9", "", false, "响应解析失败: "},
    // publish records
    {"records_defaults", "get_publish_records", "{}", kNoData, "GET", "/record/list?size=10&current=1", "", true,
     R"({"list":[],"pager":null})"},
    {"records_all_pairs", "get_publish_records", R"({"status":0,"recordType":2,"size":20,"current":3})",
     R"({"code":200,"msg":"","data":{"list":[{"id":1,"status":2,"extra":true}],"pager":{"total":1}}})", "GET",
     "/record/list?status=0&type=2&size=20&current=3", "", true,
     R"({"list":[{"id":1,"created_at":null,"updated_at":null,"content_id":null,"publish_type":null,"status":2,"since":null}],"pager":{"total":1,"size":null,"current":null}})"},
    {"records_size_zero", "get_publish_records", R"({"size":0,"current":-2})", R"({"code":0,"msg":"","data":{}})",
     "GET", "/record/list?size=0&current=-2", "", true, R"({"list":null,"pager":null})"},
    {"record_info_negative", "get_record_info", R"({"prid":-5})", kNoData, "GET", "/record/info/-5", "", true, "[]"},
    {"record_info_object_for_list", "get_record_info", R"({"prid":1})", kObjectData, "GET", "/record/info/1", "", false,
     "响应解析失败: "},
    {"error_msg_whatever_data", "get_record_info", R"({"prid":1})", R"({"code":401,"msg":"未登录","data":{"a":1}})",
     "GET", "/record/info/1", "", false, "未登录"},
    {"delete_record", "delete_record", R"({"prid":3})", kObjectData, "DELETE", "/record/delete/3", "", true, "null"},
    {"candidates", "get_identity_candidates", R"({"rid":2})",
     R"({"code":0,"msg":"","data":[{"work_id":"w","confidence":3,"source":"s","verifiable":true,"verified":false,"x":1}]})",
     "GET", "/record/identity/candidates/2", "", true,
     R"([{"id":null,"record_info_id":null,"work_id":"w","work_url":null,"confidence":3,"source":"s","verifiable":true,"verified":false}])"},
    {"retry_identity", "retry_record_identity", R"({"rid":4})", kObjectData, "POST", "/record/identity/retry/4", "{}",
     true, "null"},
    {"retry_metrics", "retry_record_metrics", R"({"rid":4})", kObjectData, "POST", "/record/metrics/retry/4", "{}",
     true, "null"},
    {"bind_drops_extra_keys", "bind_record_identity",
     R"({"rid":6,"request":{"extra":1,"expected_version":3,"ack_unverified":true,"candidate_id":-1,"work_url":"","work_id":"w"}})",
     kObjectData, "POST", "/record/identity/bind/6",
     R"({"work_id":"w","work_url":"","candidate_id":-1,"ack_unverified":true,"expected_version":3})", true, "null"},
    {"history_bucket_only", "get_record_metric_history", R"({"rid":7,"bucket":"day"})", kNoData, "GET",
     "/record/metrics/history/7?bucket=day", "", true, "[]"},
    {"history_empty_range", "get_record_metric_history", R"({"rid":7,"range":""})", kNoData, "GET",
     "/record/metrics/history/7?range=", "", true, "[]"},
    {"history_encoded_once", "get_record_metric_history", R"({"rid":7,"range":"a&b c%","bucket":"时"})",
     R"({"code":0,"msg":"","data":[{"timestamp":"t","read_num":4}]})", "GET",
     "/record/metrics/history/7?range=a%26b%20c%25&bucket=%E6%97%B6", "", true,
     R"([{"timestamp":"t","read_num":4,"comment_num":null,"share_num":null,"collect_num":null,"like_num":null}])"},
    {"attempts_no_limit", "get_record_sync_attempts", R"({"rid":7})", kNoData, "GET", "/record/sync/attempts/7", "",
     true, "[]"},
    {"attempts_limit", "get_record_sync_attempts", R"({"rid":7,"limit":-1})", kNoData, "GET",
     "/record/sync/attempts/7?limit=-1", "", true, "[]"},
    // the save hand-over
    {"prepare_without_temp_id", "prepare_save_article",
     R"({"tempId":null,"title":"t","desc":"d","files":[],"content":"<p>","markdown":"# m"})", kObjectData, "POST",
     "/article/save", R"({"title":"t","desc":"d","files":[],"content":"<p>","markdown":"# m"})", true, "null"},
    {"prepare_with_temp_id", "prepare_save_article",
     R"({"tempId":7,"title":"t","desc":"d","files":["f"],"content":"c","markdown":"m"})", kNoData, "POST",
     "/article/save", R"({"tempId":7,"title":"t","desc":"d","files":["f"],"content":"c","markdown":"m"})", true,
     "null"},
    {"save_update_zero", "save_article",
     R"({"tempId":0,"title":"t","desc":"d","files":[],"autoThumb":true,"thumb":[]})", kObjectData, "POST",
     "/article/update/0", R"({"tempID":0,"title":"t","desc":"d","files":[],"autoThumb":true,"thumb":[]})", true,
     "null"},
    {"save_create_negative", "save_article",
     R"({"tempId":-1,"title":"t","desc":"d","files":["a"],"autoThumb":false,"thumb":["b"]})", kNoData, "POST",
     "/article/create", R"({"tempID":-1,"title":"t","desc":"d","files":["a"],"autoThumb":false,"thumb":["b"]})", true,
     "null"},
    {"save_error", "save_article", R"({"tempId":2,"title":"","desc":"","files":[],"autoThumb":false,"thumb":[]})",
     R"({"code":1,"msg":"保存失败"})", "POST", "/article/update/2",
     R"({"tempID":2,"title":"","desc":"","files":[],"autoThumb":false,"thumb":[]})", false, "保存失败"},
};

// Instantiated below under the prefix Table, so the table runs as suite Table/Forwarders. The
// plain TESTs named Forwarders therefore form a suite of their own and do not use this fixture.
class Forwarders : public ::testing::TestWithParam<Forward> {};

TEST_P(Forwarders, SendOneRequestAndAnswerItsResult) {
  const Forward& f = GetParam();
  // Declared before the shell and so destroyed after it, which keeps the directory in place for
  // the shell's whole life and for the look into data_dir at the end.
  TempHome home;
  CommandShell sh;
  // The reply has to be scripted before the call, because the call itself makes the request and
  // waits for the outcome.
  sh.server.answer(200, f.answer);
  auto a = sh.call(f.cmd, json::parse(f.args));
  auto reqs = sh.server.requests();
  // Fatal on purpose: the lines below index reqs[0], which does not exist if the command failed
  // before sending. A count of two would reveal a retry or a second request.
  ASSERT_EQ(reqs.size(), 1u) << a.text;
  EXPECT_EQ(reqs[0].method, f.method);
  EXPECT_EQ(reqs[0].target, f.target);
  EXPECT_EQ(reqs[0].body, f.body);
  EXPECT_EQ(reqs[0].header("Authorization"), "token-1");
  // The conversion to std::string makes this a comparison of text; comparing the bare pointer with
  // "" would compare addresses. GET and DELETE rows take the first branch.
  if (std::string(f.body).empty()) {
    EXPECT_EQ(reqs[0].header("Content-Type"), "");
  } else {
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
  EXPECT_EQ(a.ok, f.ok) << a.text;
  if (f.ok) {
    // Compares by value. nlohmann::json sorts object keys, so this check cannot notice a changed
    // key order; the next one does.
    EXPECT_EQ(a.value, json::parse(f.result)) << a.text;
    // ordered_json keeps the keys as the row wrote them, and dump() removes any difference in
    // spacing. In article_detail the backend sends status before publish_type while the result
    // must have publish_type first, which only this line can tell apart.
    EXPECT_EQ(a.text, nlohmann::ordered_json::parse(f.result).dump()) << "key order as written";
  } else {
    EXPECT_TRUE(starts_with(a.value, f.result)) << a.text;
  }
  // Each of these rows has its own reason to make no thumbnail: create_video_given_thumb brings
  // one along, create_video_nothing has no file, and update_image_post starts with a picture. A
  // new row for these two commands that does lead to a thumbnail would fail here.
  if (std::string(f.cmd) == "create_video" || std::string(f.cmd) == "update_article") {
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/thumb-video")) << "no thumbnail for these cases";
  }
}

// The row's name becomes the last part of the test name. GoogleTest accepts only letters, digits
// and underscores there and wants each name once, so a new row needs a fresh name of that form.
INSTANTIATE_TEST_SUITE_P(Table, Forwarders, ::testing::ValuesIn(kForwards),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer's HTTP status is not looked at: the envelope's code decides.
TEST(Forwarders, HttpErrorStatusWithASuccessCodeIsSuccess) {
  TempHome home;
  CommandShell sh;
  sh.server.answer(500, R"({"code":200,"msg":"","data":{"x":1}})");
  auto a = sh.call("retry_record_metrics", {{"rid", 1}});
  EXPECT_TRUE(a.ok) << a.text;
  // The opposite pairing: HTTP 200 around a failing code. Together with the case above it shows
  // that neither status value sways the outcome.
  sh.server.answer(200, R"({"code":500,"msg":"失败了"})");
  a = sh.call("retry_record_metrics", {{"rid", 1}});
  EXPECT_FALSE(a.ok);
  // Equality and not a prefix, since the envelope's msg is passed on as the complete error text
  // with nothing put before it.
  EXPECT_EQ(a.value, "失败了");
}

// Replies written one after the other (by the pool's one idle thread, so
// each in the room the one before left): each holds its own answer's items
// and nothing of the one before, whether that was longer, shorter or
// refused.
TEST(Forwarders, ArticleListRepliesFollowingEachOther) {
  TempHome home;
  CommandShell sh;
  // Builds a backend reply with n items, ids 0 to n-1, with a comma before each item but the
  // first. answer(2) holds {"id":0,"title":"t"},{"id":1,"title":"t"} and answer(0) an empty list.
  // There is no pager in it.
  auto answer = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
      list += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"title":"t"})";
    return R"({"code":0,"msg":"","data":{"list":[)" + list + "]}}";
  };
  // The text the page must get for answer(n): the same ids and titles, with the seven fields the
  // backend left out written as null. The total stays 0 even for 2000 items, because it is read
  // from the pager and not counted from the list.
  auto reply = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
      list +=
          std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
          R"(,"title":"t","desc":null,"cover":null,"status":null,"publish_status":null,"publish_type":null,"created_at":null,"updated_at":null})";
    return R"({"list":[)" + list + R"(],"total":0,"page":1,"page_size":20})";
  };
  // json::object() is needed for the empty page, as a bare {} would become null in nlohmann::json.
  const json args = {{"params", {{"page", json::object()}}}};
  // The order of the sizes is the test. 3 and 0 follow something longer, so leftover items would
  // show; 1 follows the refused reply; the last 2000 has to grow again after small ones. The -1
  // stands for the refused reply and is no item count.
  for (int n : {2000, 3, 0, -1, 1, 2000}) {
    if (n < 0) {
      // An id given as text breaks the first item, so the reply is refused while its list is being
      // read.
      sh.server.answer(200, R"({"code":0,"msg":"","data":{"list":[{"id":"x"}]}})");
      auto a = sh.call("get_article_list", args);
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(starts_with(a.value, "响应解析失败: invalid type: string")) << a.text;
      continue;
    }
    sh.server.answer(200, answer(n));
    auto a = sh.call("get_article_list", args);
    EXPECT_TRUE(a.ok) << n;
    // Compared as text and not as parsed JSON, so stray bytes from an earlier reply would fail as
    // well.
    EXPECT_EQ(a.text, reply(n)) << n;
  }
}

// A row needs no expected request, since the command must stop at its arguments. The key is the
// outermost argument: a bad current inside page is still reported as params.
struct Refused {
  const char* name;
  const char* cmd;
  const char* args;
  const char* key;  // the argument the glue names
};

// Several rows sit one step past a limit: type and status at 256, just over 255, and an id of
// 18446744073709551616, one more than the largest value the article_all_null row accepts. Limits
// differ between commands: status -1 is refused for get_publish_records but forwarded by
// get_article_list. Likewise save_article insists on tempId, while prepare_save_article does
// without it.
const Refused kRefused[] = {
    {"negative_id", "get_article", R"({"id":-1})", "id"},
    {"fractional_id", "delete_article", R"({"id":1.5})", "id"},
    {"text_id", "update_article", R"({"id":"3","title":"","desc":"","files":[],"thumb":[]})", "id"},
    {"id_past_u64", "get_article", R"({"id":18446744073709551616})", "id"},
    {"no_params", "get_article_list", "{}", "params"},
    {"params_without_page", "get_article_list", R"({"params":{}})", "params"},
    {"type_256", "get_article_list", R"({"params":{"page":{},"type":256}})", "params"},
    {"negative_current", "get_article_list", R"({"params":{"page":{"current":-1}}})", "params"},
    {"non_text_file", "create_video", R"({"title":"","desc":"","files":[1],"thumb":[]})", "files"},
    {"non_text_thumb", "create_graph_text", R"({"title":"","desc":"","files":[],"thumb":[null]})", "thumb"},
    {"missing_desc", "create_graph_text", R"({"title":"","files":[],"thumb":[]})", "desc"},
    {"status_256", "get_publish_records", R"({"status":256})", "status"},
    {"status_negative", "get_publish_records", R"({"status":-1})", "status"},
    {"prid_text", "get_record_info", R"({"prid":"5"})", "prid"},
    {"bind_short_of_a_key", "bind_record_identity",
     R"({"rid":1,"request":{"work_id":"w","work_url":"","candidate_id":1,"ack_unverified":false}})", "request"},
    {"bind_null_candidate", "bind_record_identity",
     R"({"rid":1,"request":{"work_id":"w","work_url":"","candidate_id":null,"ack_unverified":false,"expected_version":1}})",
     "request"},
    {"save_without_temp_id", "save_article", R"({"title":"","desc":"","files":[],"autoThumb":false,"thumb":[]})",
     "tempId"},
    {"prepare_non_text_file", "prepare_save_article",
     R"({"title":"","desc":"","files":[2],"content":"","markdown":"m"})", "files"},
    {"limit_fraction", "get_record_sync_attempts", R"({"rid":1,"limit":0.5})", "limit"},
};

class ArgumentGlue : public ::testing::TestWithParam<Refused> {};

TEST_P(ArgumentGlue, RefusesBeforeAnythingIsSent) {
  const Refused& r = GetParam();
  TempHome home;
  CommandShell sh;
  // nlohmann parses the id past 64 bits as a floating-point number, so that row reaches the
  // command as a number of the wrong kind and not as a parse error here.
  auto a = sh.call(r.cmd, json::parse(r.args));
  EXPECT_FALSE(a.ok);
  // Only the start is fixed: the reason that follows the command's name is left open, so rewording
  // it does not break the table.
  EXPECT_TRUE(starts_with(a.value, std::string("invalid args `") + r.key + "` for command `" + r.cmd + "`")) << a.text;
  EXPECT_TRUE(sh.server.requests().empty());
  // The row prepare_non_text_file is the one that matters here. It carries markdown "m" beside a
  // bad files list, so a command that stored the markdown before checking the rest would leave a
  // value in the slot.
  EXPECT_FALSE(sh.state().pending_save_markdown.get().has_value()) << "no slot is touched";
}

INSTANTIATE_TEST_SUITE_P(Table, ArgumentGlue, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a backend token nothing is sent; a video item makes no thumbnail
// first, and the save hand-over keeps its markdown all the same.
TEST(Forwarders, WithoutTheBackendNothingIsSent) {
  TempHome home;
  CommandShell sh;
  // Has to come before the first call, so that each command below finds no backend.
  sh.stop_backend();
  const std::string not_started = "velmora_server进程未启动，请按下方提示操作";
  // A file that really exists, so that create_video has a video with no thumb given. A missing
  // path could keep the thumbnail away for another reason and make the last directory check pass
  // without meaning.
  std::string video = home.path() + "/v.mp4";
  write_text(video, "not really a video");
  // The hand-over stands last, so no later command can change the slot before it is read after the
  // loop.
  for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"get_article_list", {{"params", {{"page", json::object()}}}}},
           {"create_video", {{"title", ""}, {"desc", ""}, {"files", {video}}, {"thumb", json::array()}}},
           {"get_publish_records", json::object()},
           {"save_article",
            {{"tempId", 1},
             {"title", ""},
             {"desc", ""},
             {"files", json::array()},
             {"autoThumb", false},
             {"thumb", json::array()}}},
           {"prepare_save_article",
            {{"title", ""}, {"desc", ""}, {"files", json::array()}, {"content", ""}, {"markdown", "kept"}}},
       }) {
    auto a = sh.call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd;
    // The same text is expected from each command, whatever it would have sent.
    EXPECT_EQ(a.value, not_started) << cmd;
  }
  EXPECT_TRUE(sh.server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() + "/thumb-video"));
  // The call failed, yet the slot must hold "kept": the markdown is stored whether or not the
  // request can go out. Comparing with an optional also fails if the slot is empty.
  EXPECT_EQ(sh.state().pending_save_markdown.get(), std::optional<std::string>("kept"));
}

}  // namespace
}  // namespace velmora::test
