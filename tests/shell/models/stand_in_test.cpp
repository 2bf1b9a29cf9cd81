// The records against the backend stand-in over loopback: fixture answers
// through the real request forms, converters and writers; large generated
// lists; and the exact bytes of every request body.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/models/account.hpp"
#include "shell/models/article.hpp"
#include "shell/models/article_bodies.hpp"
#include "shell/models/identity.hpp"
#include "shell/models/platform.hpp"
#include "shell/models/publish_record.hpp"
#include "shell/models/webhook.hpp"
#include "shell/sidecars/client.hpp"
#include "support/child.hpp"
#include "support/generated_records.hpp"
#include "support/temp_home.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;

// Starts with VELMORA_SOURCE_DIR. When that is an absolute path, the StandIn constructor keeps the
// name as it is instead of placing it in the temporary home.
std::string fixture_path(const std::string& name) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/shell/models/fixtures/" + name;
}

// The stand-in as a child, answering the given routes from files (a
// relative file name is taken in the temporary home).
class StandIn {
 public:
  // The steps depend on each other: the script must be on disk before the child starts, and the
  // child must report its port before the client can be built. The answer map is taken by value
  // because its file names are rewritten in place.
  explicit StandIn(Json answer_files, const Json& routes = Json::object()) {
    record_path_ = home_.path() + "/record.jsonl";
    // items() hands out references, so assigning to file changes answer_files itself. With a home
    // of /tmp/h, "answer.json" becomes "/tmp/h/answer.json", while a name starting with "/" stays
    // as given.
    for (auto& [route, file] : answer_files.items())
      if (!file.get<std::string>().starts_with("/")) file = home_.path() + "/" + file.get<std::string>();
    Json script = {
        {"token", "tok-records"}, {"record", record_path_}, {"answer_files", answer_files}, {"routes", routes}};
    std::string script_path = home_.path() + "/script.json";
    test::write_text(script_path, script.dump());
    ::setenv("FAKE_BACKEND_SCRIPT_FILE", script_path.c_str(), 1);
    // The script variable is set only around this start, so children started later in the same
    // process do not pick it up.
    child_ = std::make_unique<test::Child>(test::bin_path("fake_backend"));
    ::unsetenv("FAKE_BACKEND_SCRIPT_FILE");
    // Waits for the child's first output line, a JSON object holding the port. No line, text that
    // does not parse (the false argument turns off exceptions) or a non-object all leave the port
    // at 0, which up() reports.
    auto line = child_->read_line();
    Json report = line ? Json::parse(*line, nullptr, false) : Json();
    port_ = report.is_object() ? report.value("port", 0) : 0;
    // The client is built even when the port is 0, so a test must assert up() before using it. The
    // token has to equal the one in the script above.
    client_ = new_daemon_client(static_cast<std::uint16_t>(port_), "tok-records");
  }
  // Runs before the members are destroyed, so the child is killed and reaped while the temporary
  // home with its script and record still exists.
  ~StandIn() {
    child_->signal(SIGKILL);
    child_->wait();
  }

  bool up() const { return port_ > 0; }
  const DaemonClient& client() const { return client_; }
  const test::TempHome& home() const { return home_; }
  // The recorded requests, oldest first.
  std::vector<Json> requests() const {
    // Reads the record file afresh on each call, so a caller sees requests made since the last
    // one. A file that cannot be opened gives an empty list; a line that is not JSON throws.
    std::vector<Json> out;
    std::ifstream in(record_path_);
    for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
    return out;
  }

 private:
  // Declared first so that it is destroyed last, after the child whose files live in it.
  test::TempHome home_;
  std::string record_path_;
  std::unique_ptr<test::Child> child_;
  int port_ = 0;
  DaemonClient client_;
};

// Callers spell out T because a lambda cannot be deduced as a std::function. An error becomes
// text, so a failed request shows its message in the comparison with the expected reply.
template <class T>
std::string reply_or_error(const AppResult<std::optional<T>>& r, const std::function<std::string(T)>& write) {
  if (!r) return "ERROR " + r.error().message_text();
  // A successful answer without data is written as a default T, for example an empty list.
  return write(r->value_or(T{}));
}

TEST(StandInRecords, FixtureAnswersBecomeTheirRepliesByteForByte) {
  struct Case {
    const char* fixture;
    const char* route;
    std::function<std::string(const DaemonClient&)> reply;
  };
  // Accounts, articles and platforms appear twice, once decoded into records and then written,
  // once through the one-pass form. Both entries share one reply file, which holds the two paths
  // to identical output.
  const Case cases[] = {
      {"accounts", "GET /account/list",
       [](const DaemonClient& c) {
         return reply_or_error<std::vector<AccountRaw>>(
             get_json<std::vector<AccountRaw>>(c, "/account/list"),
             [](std::vector<AccountRaw> l) { return json::to_json_text(account_items_from_raw(std::move(l))); });
       }},
      // The one pass that writes each item as its element is read.
      {"accounts", "GET /account/list",
       [](const DaemonClient& c) {
         auto r = get_list_reply<AccountRaw>(c, "/account/list", account_item_from_raw);
         return r ? *r : "ERROR " + r.error().message_text();
       }},
      {"articles", "GET /article/list",
       [](const DaemonClient& c) {
         // The query is not part of the route key, and the path has no leading slash although the
         // route does. Both article cases use default PageParams, so the same expected page fits
         // both.
         return reply_or_error<ArticleListData>(
             get_json_with_query<ArticleListData>(c, "article/list", "simple=true"),
             [](ArticleListData d) { return json::to_json_text(article_page_from(std::move(d), PageParams{})); });
       }},
      // The reply written in one pass over the same answer.
      {"articles", "GET /article/list",
       [](const DaemonClient& c) {
         auto text = c.send("GET", url_with_query(c, "article/list", "simple=true"));
         std::string reply;
         if (!text) return "ERROR " + text.error().message_text();
         // A false return means no reply was produced; the marker text then fails the comparison
         // visibly.
         return article_page_reply_in_one_pass(*text, PageParams{}, reply) ? reply : "DECLINED";
       }},
      {"article", "GET /article/get/18",
       [](const DaemonClient& c) {
         return reply_or_error<ArticleRaw>(get_json<ArticleRaw>(c, "/article/get/18"), [](ArticleRaw a) {
           return json::to_json_text(article_detail_from_raw(std::move(a)));
         });
       }},
      {"record_info", "GET /record/info/1",
       [](const DaemonClient& c) {
         return reply_or_error<std::vector<RecordInfo>>(
             get_json<std::vector<RecordInfo>>(c, "/record/info/1"),
             [](std::vector<RecordInfo> l) { return json::to_json_text(l); });
       }},
      {"plat_sets", "GET /platSet/list/4",
       [](const DaemonClient& c) {
         return reply_or_error<std::vector<PlatSetRaw>>(
             get_json<std::vector<PlatSetRaw>>(c, "/platSet/list/4"),
             [](std::vector<PlatSetRaw> l) { return json::to_json_text(plat_set_items_from_raw(std::move(l))); });
       }},
      {"platforms", "GET /platform/list",
       [](const DaemonClient& c) {
         return reply_or_error<std::vector<PlatformRaw>>(
             get_json<std::vector<PlatformRaw>>(c, "/platform/list"),
             [](std::vector<PlatformRaw> l) { return json::to_json_text(platform_items_from_raw(std::move(l))); });
       }},
      {"platforms", "GET /platform/list",
       [](const DaemonClient& c) {
         auto r = get_list_reply<PlatformRaw>(c, "/platform/list", platform_item_from_raw);
         return r ? *r : "ERROR " + r.error().message_text();
       }},
  };
  Json files = Json::object();
  // Keyed by route, so nine cases give six entries. Cases sharing a route must name the same
  // fixture, or the later one would replace the earlier answer.
  for (const auto& c : cases) files[c.route] = fixture_path(std::string(c.fixture) + ".answer.json");
  StandIn s(files);
  ASSERT_TRUE(s.up());
  for (const auto& c : cases) {
    // Compared as text rather than as parsed JSON, so key order, spacing and number format count
    // too.
    std::string expected = test::read_text(fixture_path(std::string(c.fixture) + ".reply.json"));
    EXPECT_EQ(c.reply(s.client()), expected) << c.fixture;
  }
}

TEST(StandInRecords, LargeListsArriveWholeOrFailAtTheBrokenElement) {
  // A compile-time constant, which the captureless lambdas below can use directly.
  constexpr std::size_t n = 10'000;
  struct Case {
    const char* name;
    std::function<test::GeneratedAnswer(bool)> make;
    std::function<AppResult<std::size_t>(const DaemonClient&)> read;  // elements read, checked in order
    const char* fault;
  };
  const Case cases[] = {
      {"accounts", [](bool b) { return test::generated_accounts(n, b); },
       [](const DaemonClient& c) -> AppResult<std::size_t> {
         auto r = get_json<std::vector<AccountRaw>>(c, "/list");
         if (!r) return unexpected(r.error());
         auto items = account_items_from_raw(std::move(*r));
         // Each element is checked against its index: element 5 needs id 5, two categories and
         // fingerprint 5. A mismatch returns 0, which can never equal n, so it surfaces as a wrong
         // count.
         for (std::size_t i = 0; i < items.size(); ++i)
           if (items[i].id != i || items[i].categories.size() != 2 || items[i].fingerprint != i) return std::size_t{0};
         return items.size();
       },
       "invalid type: string \"3\", expected i64"},
      {"account items in one pass", [](bool b) { return test::generated_accounts(n, b); },
       [](const DaemonClient& c) -> AppResult<std::size_t> {
         auto r = get_list_reply<AccountRaw>(c, "/list", account_item_from_raw);
         if (!r) return unexpected(r.error());
         // The one-pass form yields text, so it is read back into items to check the same fields
         // as the case above.
         auto items = json::read_text<std::vector<AccountItem>>(*r);
         if (!items) return std::size_t{0};
         for (std::size_t i = 0; i < items->size(); ++i)
           if ((*items)[i].id != i || (*items)[i].categories.size() != 2 || (*items)[i].fingerprint != i)
             return std::size_t{0};
         return items->size();
       },
       "invalid type: string \"3\", expected i64"},
      {"record infos", [](bool b) { return test::generated_record_infos(n, b); },
       [](const DaemonClient& c) -> AppResult<std::size_t> {
         auto r = get_json<std::vector<RecordInfo>>(c, "/list");
         if (!r) return unexpected(r.error());
         // The first star opens the result, the second the optional inside it.
         const auto& l = **r;
         // For i = 3 this expects like_num 9 and Fresh; for i = 4 it expects 12 and Due.
         for (std::size_t i = 0; i < l.size(); ++i)
           if (l[i].id != static_cast<std::int64_t>(i) || l[i].like_num != static_cast<std::int64_t>(i * 3) ||
               l[i].metrics_status != (i % 2 ? MetricsStatus::Fresh : MetricsStatus::Due))
             return std::size_t{0};
         return l.size();
       },
       "invalid type: floating point `0.5`, expected i64"},
  };
  for (const auto& c : cases) {
    StandIn srv(Json{{"GET /list", "answer.json"}});
    ASSERT_TRUE(srv.up());
    std::string answer = srv.home().path() + "/answer.json";
    test::write_text(answer, c.make(false).text);
    auto whole = c.read(srv.client());
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(whole.has_value()) << c.name << ": " << whole.error().message_text();
    EXPECT_EQ(*whole, n) << c.name;

    auto broken = c.make(true);
    test::write_text(answer, broken.text);
    auto failed = c.read(srv.client());
    ASSERT_FALSE(failed.has_value()) << c.name;
    // The whole message is compared, including the line and column the generator noted for its
    // broken element, so an error reported at another position fails.
    EXPECT_EQ(failed.error().message_text(),
              fmt::format("响应解析失败: {} at line {} column {}", c.fault, broken.bad_line, broken.bad_column))
        << c.name;
  }
}

TEST(StandInRecords, RequestBodiesReachTheBackendAsWritten) {
  Json ok = {{"code", 200}, {"msg", "ok"}, {"data", nullptr}};
  Json category = {{"code", 200}, {"msg", "ok"}, {"data", {{"id", 3}, {"name", "工作"}}}};
  // These answers are given inline as routes, so no answer files are needed.
  StandIn s(Json::object(), Json{{"POST /category/create", category}, {"POST /any", ok}, {"POST /x/authUrl", ok}});
  ASSERT_TRUE(s.up());
  const DaemonClient& c = s.client();

  auto created = post_json_category(c, "/category/create", CategoryInput{"工作", ""});
  ASSERT_TRUE(created.has_value()) << created.error().message_text();
  // Two checks are needed before the double dereference: the request succeeded, and its data was
  // not null.
  ASSERT_TRUE(created->has_value());
  // The answer carries only id and name; the fields it lacks are written as null rather than left
  // out.
  EXPECT_EQ(json::to_json_text(**created),
            R"({"id":3,"name":"工作","description":null,"account_count":null,"created_at":null,"updated_at":null})");

  struct Body {
    const char* name;
    std::function<bool(const DaemonClient&)> send;
    const char* bytes;
  };
  // Captures a copy of the body, because the temporaries passed in the table are gone by the time
  // the request is sent. An answer whose data is null still counts as success.
  auto post = [](const auto& body) {
    return [body](const DaemonClient& c) { return post_json(c, "/any", body).has_value(); };
  };
  // The numbers include the largest unsigned and the smallest signed 64-bit values; the latter is
  // written as a subtraction because its positive literal does not fit a long long. Empty lists
  // are sent as [], while a null setting, a missing id and a missing proxy drop their key. Setting
  // keys given as b, a go out as a, b, since nlohmann::json sorts object keys by default.
  const Body bodies[] = {
      {"category ids", post(CategoryIdsBody{{3, 18446744073709551615ull, 1}}),
       R"({"cids":[3,18446744073709551615,1]})"},
      {"no category ids", post(CategoryIdsBody{}), R"({"cids":[]})"},
      {"account ids", post(AccountIdsBody{{7}}), R"({"aids":[7]})"},
      {"plat set without setting", post(plat_set_body("n", "d", 4, Json())),
       R"({"name":"n","description":"d","platform_id":4})"},
      {"plat set with setting", post(plat_set_body("n", "", 4, Json{{"b", 1}, {"a", "中"}})),
       R"({"name":"n","description":"","platform_id":4,"setting":{"a":"中","b":1}})"},
      {"bind request", post(IdentityBindRequest{"w", "", -1, true, -9223372036854775807LL - 1}),
       R"({"work_id":"w","work_url":"","candidate_id":-1,"ack_unverified":true,"expected_version":-9223372036854775808})"},
      {"webhook", post(SaveWebhookConfigBody{true, "feishu", "https://h/1", "s\"1"}),
       R"({"enabled":true,"provider":"feishu","url":"https://h/1","secret":"s\"1"})"},
      {"create content", post(CreateContentBody{"t", "d", {}, {"a.png"}}),
       R"({"title":"t","desc":"d","files":[],"thumb":["a.png"]})"},
      {"update article", post(UpdateArticleBody{"t", "", {"f"}, {}}),
       R"({"title":"t","desc":"","files":["f"],"thumb":[],"autoThumb":false,"syncDraft":false,"headless":false})"},
      {"save article", post(SaveArticleBody{-1, "t", "d", {}, true, {}}),
       R"({"tempID":-1,"title":"t","desc":"d","files":[],"autoThumb":true,"thumb":[]})"},
      {"prepare save without id", post(PrepareSaveArticleBody{std::nullopt, "t", "d", {}, "<p>", "#"}),
       R"({"title":"t","desc":"d","files":[],"content":"<p>","markdown":"#"})"},
      {"prepare save with id", post(PrepareSaveArticleBody{7, "t", "d", {}, "", ""}),
       R"({"tempId":7,"title":"t","desc":"d","files":[],"content":"","markdown":""})"},
      {"auth url without proxy",
       [](const DaemonClient& c) { return post_json_proxy_url(c, "/x/authUrl", std::nullopt).has_value(); }, "{}"},
      {"auth url with proxy",
       [](const DaemonClient& c) { return post_json_proxy_url(c, "/x/authUrl", "http://u:p@h:1").has_value(); },
       R"({"proxy":"http://u:p@h:1"})"},
  };
  for (const auto& b : bodies) {
    EXPECT_TRUE(b.send(c)) << b.name;
    // Read again after each send, so the last entry is the request just made. The emptiness check
    // must come first because back() on an empty vector is undefined.
    auto reqs = s.requests();
    ASSERT_FALSE(reqs.empty());
    // The record holds the body as a JSON string, so parsing the record line gives back the sent
    // text with its own escapes, such as the backslash in the webhook secret.
    EXPECT_EQ(reqs.back()["body"], b.bytes) << b.name;
    // The header carries the bare token, with no scheme word before it.
    EXPECT_EQ(reqs.back()["authorization"], "tok-records") << b.name;
  }
}

}  // namespace
}  // namespace velmora::shell
