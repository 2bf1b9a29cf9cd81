// The real velmora_kb under a temporary HOME: report line, token check,
// master-key gate, knowledge bases, bad input and shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kb_service.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Starts the real service as a child process in a throwaway home and checks it from outside: its
// output, HTTP answers, log, stored files and exit status. The fixture gives each test a ready
// service and a helper for JSON calls, and tests that need a second start, or a start that fails,
// launch further processes in the same home. Since port, token and database live in that home, the
// order of stopping, changing files and starting again is part of what such tests check. The
// master key can be set once per process, so gated routes are tried before it.
class ServiceTest : public ::testing::Test {
 protected:
  // Declared before the service, because members are built in this order and the child must start
  // with the temporary HOME. They are destroyed in reverse, so the service goes before its
  // directory.
  TempHome home;
  KbService kb;
  // A fatal failure here makes gtest skip the test body, so no test runs against a service that
  // did not start.
  void SetUp() override { ASSERT_TRUE(kb.ready()) << kb.report().dump(); }

  // Application errors travel inside the envelope with HTTP status 200: a missing knowledge base
  // is code 404 in the body. Tests that expect another HTTP status, such as 401 or 413, use
  // kb.call directly.
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = kb.call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    return a.json();
  }
  std::string create_kb(const std::string& name) {
    auto j = api("POST", "/api/v1/knowledge-bases", json{{"name", name}}.dump());
    return j["data"]["id"].get<std::string>();
  }
};

// Compared as a whole object, so an extra or missing key in an answer fails as well. Without data
// the key must still be there, holding null.
json envelope(int code, const std::string& msg, json data = nullptr) {
  return json{{"code", code}, {"msg", msg}, {"data", data}};
}

}  // namespace

TEST_F(ServiceTest, ReportLineIsTheOnlyOutput) {
  const auto& r = kb.report();
  // Keys in their wire order (json sorts them; ordered_json keeps them).
  auto wire = nlohmann::ordered_json::parse(kb.report_line());
  std::vector<std::string> keys;
  for (auto it = wire.begin(); it != wire.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "auth", "port", "login", "home", "chrome", "edge", "version"}));
  // Writing the parsed line out again without indentation gives the same bytes only if the service
  // put no spaces between its tokens.
  EXPECT_EQ(kb.report_line(), wire.dump());  // compact
  EXPECT_EQ(r["pid"], kb.child().pid());
  EXPECT_EQ(r["auth"].get<std::string>().size(), 88u);
  EXPECT_EQ(r["login"], false);
  EXPECT_EQ(r["chrome"], "");
  EXPECT_EQ(r["edge"], "");
  EXPECT_EQ(r["version"], "v2.3.2");
  EXPECT_EQ(r["home"], home.data_dir());
  // Stopped first, so that the rest of the output is complete and the shutdown lines are in the
  // log when it is read.
  EXPECT_EQ(kb.stop(), 0);
  EXPECT_EQ(kb.child().read_rest(), "");  // nothing after the report line
  std::string log = read_text(home.data_dir() + "/logs/kb.log");
  EXPECT_NE(log.find("kb sidecar ready pid="), std::string::npos);
  EXPECT_NE(log.find("received signal terminated, shutting down"), std::string::npos);
  EXPECT_NE(log.find("graceful shutdown done"), std::string::npos);
  // The wiring's line and the scheduler's own.
  EXPECT_NE(log.find("[kb] RSS feed scheduler started\n"), std::string::npos);
  EXPECT_NE(log.find("[kb] feed scheduler started (tick="), std::string::npos);
  EXPECT_EQ(log.find(kb.token()), std::string::npos) << "the token must never be logged";
}

// libcurl and the TLS libraries it pulls in are loaded at the first outside
// address, so a service that has answered only local calls maps none.
TEST_F(ServiceTest, AServiceThatFetchedNothingMapsNoLibcurl) {
  (void)kb.call("GET", "/api/v1/knowledge-bases", "");
  (void)kb.call("GET", "/api/v1/system/index-stats", "");
  // The kernel lists every file mapped into the process here, so a loaded shared library shows by
  // its name. The service has to be still running for this.
  std::string maps = read_text("/proc/" + std::to_string(kb.child().pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libcurl"), std::string::npos);
  EXPECT_EQ(maps.find("libgnutls"), std::string::npos);
}

TEST_F(ServiceTest, DataDirectoryAndFilesArePrivate) {
  struct stat st {};
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: 040700 becomes 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home.data_dir() + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home.data_dir() + "/logs/kb.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() + "/kb.db"));
}

TEST(ServiceFiles, ExistingLooseDirectoryAndFilesAreTightenedAtStart) {
  TempHome home;
  std::string first_token;
  {
    KbService first;
    ASSERT_TRUE(first.ready());
    first_token = first.token();
    // Ended before the modes are loosened, so only the next start can put them right.
    ASSERT_EQ(first.stop(), 0);
  }
  const std::string dir = home.data_dir();
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/logs").c_str(), 0755);
  for (const char* f : {"kb.json", "kb.db", "logs/kb.log"}) ::chmod((dir + "/" + f).c_str(), 0644);
  // Journal files of an earlier run, as SQLite would have left them.
  for (const char* f : {"kb.db-wal", "kb.db-shm"}) {
    // Written by hand, since SQLite removes both files when the last connection closes cleanly.
    write_text(dir + "/" + f, "");
    ::chmod((dir + "/" + f).c_str(), 0644);
  }

  KbService again(false);
  ASSERT_TRUE(again.ready());
  struct Case {
    const char* path;
    unsigned mode;
  };
  // The empty path stands for the data directory itself.
  for (const Case& c : {Case{"", 0700}, Case{"/logs", 0700}, Case{"/kb.json", 0600}, Case{"/kb.db", 0600},
                        Case{"/kb.db-wal", 0600}, Case{"/kb.db-shm", 0600}, Case{"/logs/kb.log", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
  }
  // Tightening the modes must not cost the contents: the token is the one that the first run
  // stored.
  EXPECT_EQ(again.token(), first_token);
}

TEST_F(ServiceTest, TokenCheck) {
  const std::string t = kb.token();
  // Each row is one request. The row with the unencoded token counts on a character that query
  // decoding changes, such as a plus sign read as a space.
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> header;  // nullopt: no header at all
    long status;
  } cases[] = {
      {"ping needs no token", "/ping", std::nullopt, 200},
      {"check needs no token", "/check", std::nullopt, 200},
      {"no token", "/api/v1/knowledge-bases", std::nullopt, 401},
      {"raw token", "/api/v1/knowledge-bases", t, 200},
      {"bearer word refused", "/api/v1/knowledge-bases", "Bearer " + t, 401},
      {"query token", "/api/v1/knowledge-bases?auth=" + url_encode(t), std::nullopt, 200},
      {"header wins over query", "/api/v1/knowledge-bases?auth=" + url_encode(t), "wrong", 401},
      {"unencoded query token", "/api/v1/knowledge-bases?auth=" + t, std::nullopt, 401},
      {"unknown path with token", "/api/v1/nothing-here", t, 404},
      {"unknown path without token", "/api/v1/nothing-here", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    // Built by hand because kb.call sends the service's token by itself, while these rows need it
    // missing, wrong or in the query.
    HttpRequest req;
    req.url = kb.url(c.path);
    req.timeout = std::chrono::seconds(10);
    if (c.header) req.headers.emplace_back("Authorization", *c.header);
    auto res = http_request(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // Refusals by the token check and unknown paths have an empty body, not the JSON envelope.
    if (c.status != 200) {
      // An unknown path without a token gives 401 rather than 404, so the token is judged before
      // the route.
      EXPECT_EQ(res->body, "") << c.what;
    }
  }
}

TEST_F(ServiceTest, MasterKeyGate) {
  const json not_set = envelope(425, "master key not set; call POST /api/v1/config/master-key first");
  EXPECT_EQ(api("GET", "/api/v1/config/llm"), not_set);
  // No such knowledge base exists, yet the answer is 425 and not 404: the gate comes before the
  // lookup.
  EXPECT_EQ(api("POST", "/api/v1/knowledge-bases/kb_x/search", "{}"), not_set);
  EXPECT_EQ(api("GET", "/api/v1/config/master-key/status"), envelope(200, "ok", {{"set", false}}));
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases")["code"], 200);  // not gated

  // Blank, empty, missing, of the wrong type, not JSON, no body. None of them may use up the
  // single chance to set the key, which the next call shows by getting 200.
  for (const char* bad : {R"({"key":"   "})", R"({"key":""})", "{}", R"({"key":5})", "not json", ""}) {
    EXPECT_EQ(api("POST", "/api/v1/config/master-key", bad), envelope(400, "参数错误")) << bad;
  }
  EXPECT_EQ(api("POST", "/api/v1/config/master-key", R"({"key":" first "})"), envelope(200, "ok"));
  // The second key is turned away with 425 and the first one stays in force.
  EXPECT_EQ(api("POST", "/api/v1/config/master-key", R"({"key":"second"})"),
            envelope(425, "master key already set; ignored"));
  EXPECT_EQ(api("GET", "/api/v1/config/master-key/status"), envelope(200, "ok", {{"set", true}}));
  // The gate is open; a route whose handler is not built says so in the envelope.
  EXPECT_NE(api("GET", "/api/v1/system/index-stats")["code"], 425);
  std::string log = read_text(home.data_dir() + "/logs/kb.log");
  // Searching for the bare word finds the key whether it was logged with its surrounding spaces or
  // without them.
  EXPECT_EQ(log.find("first"), std::string::npos) << "the master key must never be logged";
}

TEST_F(ServiceTest, KnowledgeBaseLifecycle) {
  // A name of spaces alone is accepted and kept as it is, unlike a blank master key, and an
  // unknown field is ignored.
  auto answer = kb.call("POST", "/api/v1/knowledge-bases", R"({"name":"   ","extra":[1,2]})");
  auto wire = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> keys;
  for (auto it = wire["data"].begin(); it != wire["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "created_at", "updated_at"}));
  const json created = answer.json();
  ASSERT_EQ(created["code"], 200);
  const json& kbj = created["data"];
  EXPECT_EQ(kbj["name"], "   ");
  EXPECT_EQ(kbj["description"], "");
  EXPECT_EQ(kbj["id"].get<std::string>().rfind("kb_", 0), 0u);
  // The prefix takes 3 of the 39 characters, which leaves 36 for the rest of the id.
  EXPECT_EQ(kbj["id"].get<std::string>().size(), 39u);
  EXPECT_EQ(kbj["created_at"], kbj["updated_at"]);
  EXPECT_EQ(kbj["created_at"].get<std::string>().back(), 'Z');
  const std::string id = kbj["id"];

  auto got = api("GET", "/api/v1/knowledge-bases/" + id);
  EXPECT_EQ(got["data"], kbj);

  // Created later, so it would lead the list if creation time set the order. The update that
  // follows has to move the older one ahead of it.
  std::string second = create_kb("second");
  // The updated one comes first (newest change first).
  auto updated = api("PUT", "/api/v1/knowledge-bases/" + id, R"({"name":"renamed","description":"d"})");
  EXPECT_EQ(updated["data"]["name"], "renamed");
  EXPECT_EQ(updated["data"]["description"], "d");
  EXPECT_EQ(updated["data"]["created_at"], kbj["created_at"]);
  EXPECT_NE(updated["data"]["updated_at"], kbj["updated_at"]);
  auto list = api("GET", "/api/v1/knowledge-bases");
  ASSERT_EQ(list["data"]["total"], 2);
  EXPECT_EQ(list["data"]["list"][0]["id"], id);
  EXPECT_EQ(list["data"]["list"][1]["id"], second);

  EXPECT_EQ(api("DELETE", "/api/v1/knowledge-bases/" + id), envelope(200, "ok"));
  // Deleting is not silently repeatable: the second call answers 404, as do reading and updating
  // the deleted base.
  EXPECT_EQ(api("DELETE", "/api/v1/knowledge-bases/" + id), envelope(404, "not found"));
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases/" + id), envelope(404, "not found"));
  EXPECT_EQ(api("PUT", "/api/v1/knowledge-bases/" + id, R"({"name":"x"})"), envelope(404, "not found"));
}

TEST_F(ServiceTest, KnowledgeBasePaging) {
  // An empty list is sent as null, not as an empty array.
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases"), envelope(200, "ok", {{"total", 0}, {"list", nullptr}}));
  std::vector<std::string> ids;
  // Each new id goes to the front, which gives the order of the service's list: ids[0] is kb15 and
  // ids[15] is kb0.
  for (int i = 0; i < 16; ++i) ids.insert(ids.begin(), create_kb("kb" + std::to_string(i)));
  auto page = api("GET", "/api/v1/knowledge-bases?current=3&size=5");
  EXPECT_EQ(page["data"]["total"], 16);
  ASSERT_EQ(page["data"]["list"].size(), 5u);
  // Page 3 of size 5 skips (3 - 1) * 5 = 10 entries, so it shows ids[10] to ids[14], which are kb5
  // down to kb1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page["data"]["list"][i]["id"], ids[10 + i]);
  // Without a size the page number has no effect: a third page of ten would lie past the 16
  // entries, yet ten come back.
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases?current=3")["data"]["list"].size(), 10u);
  // A page past the end has a null list too.
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases?current=9&size=5")["data"]["list"], nullptr);
}

TEST_F(ServiceTest, BadBodiesAndInput) {
  const json bad = envelope(400, "参数错误");
  // No body, no JSON, no object, an empty or missing name, wrong types, and an object cut off
  // before its closing brace all get the same answer.
  for (const char* body : {"", "not json", "[]", R"({"name":""})", R"({"description":"x"})", R"({"name":5})",
                           R"({"name":"x","description":false})", "{\"name\":\"x\""}) {
    EXPECT_EQ(api("POST", "/api/v1/knowledge-bases", body), bad) << body;
  }
  std::string id = create_kb("keep");
  EXPECT_EQ(api("PUT", "/api/v1/knowledge-bases/" + id, R"({"name":[]})"), bad);
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases/" + id)["data"]["name"], "keep");  // unchanged

  // Hostile ids are data, not SQL.
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases/x'%20OR%20'1'='1"), envelope(404, "not found"));
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases")["data"]["total"], 1);

  // Invalid UTF-8 in a value or a key is refused and nothing is stored.
  for (const char* body : {"{\"name\":\"a\xff\"}", "{\"name\":\"a\",\"k\xc3\":1}"}) {
    // The byte ff never occurs in UTF-8, and c3 needs a continuation byte where a quote follows.
    // The second body has a valid name, so only its key can be the cause of the refusal.
    EXPECT_EQ(api("POST", "/api/v1/knowledge-bases", body), bad) << body;
  }
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases")["data"]["total"], 1);

  // An oversized body is refused by the server; the service keeps serving.
  auto huge = kb.call("POST", "/api/v1/knowledge-bases", std::string(70 << 20, ' '));
  // 70 << 20 is 73,400,320 bytes. Here the refusal is the HTTP status itself, not a code in an
  // envelope.
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(api("GET", "/api/v1/knowledge-bases")["code"], 200);
}

TEST_F(ServiceTest, DeletingABaseWithFeedsKeepsIt) {
  std::string id = create_kb("with feed");
  // The service is down while another program writes to its database; the row is then seen by a
  // new process.
  kb.stop();
  {
    // A feed row written directly, as the feed routes would.
    auto db = Child("/usr/bin/sqlite3",
                    {home.data_dir() + "/kb.db",
                     "INSERT INTO feeds (id, knowledge_base_id, url) VALUES ('feed_1', '" + id + "', 'http://f');"});
    ASSERT_EQ(db.wait(), 0);
  }
  KbService again;
  ASSERT_TRUE(again.ready());
  auto del = again.call("DELETE", "/api/v1/knowledge-bases/" + id).json();
  EXPECT_EQ(del["code"], 500);
  // The text after the prefix is SQLite's own. SQLite does not enforce foreign keys by default, so
  // this also shows that the service's connection has them switched on.
  EXPECT_EQ(del["msg"], "delete kb: FOREIGN KEY constraint failed");
  EXPECT_EQ(again.call("GET", "/api/v1/knowledge-bases/" + id).json()["code"], 200);
}

TEST_F(ServiceTest, EveryRouteOfTheTableIsServed) {
  // Without the key, gated routes would answer 425 and say nothing about their handlers.
  api("POST", "/api/v1/config/master-key", json{{"key", "master-Key-9f8e7d6c"}}.dump());
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/knowledge-bases/kb_1/feeds"},
      {"POST", "/api/v1/knowledge-bases/kb_1/search"},
      {"GET", "/api/v1/prompts"},
      {"GET", "/api/v1/prompts/tpl_1"},
      {"POST", "/api/v1/prompts"},
      {"DELETE", "/api/v1/prompts/tpl_1"},
      {"POST", "/api/v1/generate/title"},
      {"POST", "/api/v1/generate/title/stream"},
      {"POST", "/api/v1/generate/summary"},
      {"POST", "/api/v1/generate/summary/stream"},
      {"POST", "/api/v1/generate/assist"},
      {"POST", "/api/v1/generate/assist/stream"},
      {"POST", "/api/v1/generate/image-prompts"},
      {"POST", "/api/v1/generate/image"},
      {"GET", "/api/v1/generations"},
      {"GET", "/api/v1/generations/stats"},
      {"GET", "/api/v1/system/index-stats"},
  };
  for (const auto& [method, path] : routes) {
    // A path missing from the routing table fails inside this call, because it gets HTTP status
    // 404 with an empty body.
    auto j = api(method, path, "{}");
    EXPECT_TRUE(j.is_object()) << method << " " << path;
    // Only 501 counts as a failure. Other error codes are expected, since kb_1 and tpl_1 do not
    // exist and the bodies are empty objects.
    EXPECT_NE(j.value("code", 0), 501) << method << " " << path << ": " << j.dump();
  }
}

TEST_F(ServiceTest, RestartReusesPortAndToken) {
  int port = kb.port();
  std::string token = kb.token();
  // The server closes this connection first, which leaves its side of it
  // in TIME_WAIT on the service's port.
  std::string answer = RawExchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(StatusOf(answer), 200);
  ASSERT_EQ(kb.stop(), 0);
  KbService again(false);
  ASSERT_TRUE(again.ready());
  // Linux refuses to bind a port that has a connection in TIME_WAIT unless SO_REUSEADDR is set.
  // Without that option the service would have to move to another port here.
  EXPECT_EQ(again.port(), port);
  EXPECT_EQ(again.token(), token);
}

TEST_F(ServiceTest, SecondInstanceTakesAnotherPortAndFirstKeepsItsToken) {
  // Started in the same home while the first one still listens, so the stored port is taken.
  KbService second(false);
  ASSERT_TRUE(second.ready()) << second.report().dump();
  EXPECT_NE(second.port(), kb.port());
  EXPECT_NE(second.token(), kb.token());
  auto stored = json::parse(read_text(home.data_dir() + "/kb.json"));
  // The runtime file describes the instance that started last.
  EXPECT_EQ(stored["port"], second.port());
  EXPECT_EQ(kb.call("GET", "/api/v1/knowledge-bases").status, 200);
  // The first instance goes on with the token it started with and does not take up the one written
  // to the file after it.
  EXPECT_EQ(kb.call("GET", "/api/v1/knowledge-bases", "", second.token()).status, 401);
}

TEST_F(ServiceTest, InterruptBeforeMasterKeyIsGraceful) {
  kb.child().signal(SIGINT);
  // Before the key is set, an interrupt runs the normal shutdown and ends with status 0.
  EXPECT_EQ(kb.child().wait(), 0);
  EXPECT_NE(read_text(home.data_dir() + "/logs/kb.log").find("received signal interrupt"), std::string::npos);
}

TEST_F(ServiceTest, InterruptAfterMasterKeyEndsAtOnceWithStatusOne) {
  ASSERT_EQ(api("POST", "/api/v1/config/master-key", R"({"key":"k"})")["code"], 200);
  kb.child().signal(SIGINT);
  EXPECT_EQ(kb.child().wait(), 1);
  // The log has no line about the signal, unlike the graceful case, so the process ended without
  // going through that shutdown.
  EXPECT_EQ(read_text(home.data_dir() + "/logs/kb.log").find("received signal"), std::string::npos);
}

TEST_F(ServiceTest, TerminationAfterMasterKeyIsStillGraceful) {
  ASSERT_EQ(api("POST", "/api/v1/config/master-key", R"({"key":"k"})")["code"], 200);
  // Only the interrupt changes its effect once the key is set; the termination signal sent here
  // still ends with status 0.
  EXPECT_EQ(kb.stop(), 0);
}

// Start-up failures: one failure line, status -1 (255), nothing else.
namespace {
// Reads the single line, then the rest of the output up to its end, and only then collects the
// exit status. With no line at all it returns null, so the empty optional is never dereferenced.
json failure_of(Child& c) {
  auto line = c.read_line();
  EXPECT_TRUE(line.has_value());
  EXPECT_EQ(c.read_rest(), "");
  EXPECT_EQ(c.wait(), 255);
  return line ? json::parse(*line, nullptr, false) : json();
}
}  // namespace

TEST(ServiceStartup, MissingHomeFailsAtLogging) {
  TempHome home;
  ::setenv("HOME", (home.path() + "/file").c_str(), 1);
  write_text(home.path() + "/file", "a file, not a directory");
  // Started only after HOME points at a regular file, because a child takes its environment at
  // launch. No log directory can be made below a file.
  Child c(bin_path("velmora_kb"));
  json f = failure_of(c);
  EXPECT_EQ(f["code"], -1);
  EXPECT_EQ(f["error"], true);
  // Only the start of the message is compared, as the rest depends on the error that the system
  // reports.
  EXPECT_EQ(f["msg"].get<std::string>().rfind("setup logging: resolve log path: ", 0), 0u) << f.dump();
  ::setenv("HOME", home.path().c_str(), 1);
}

TEST(ServiceStartup, CorruptDatabaseFailsAtOpenAndIsKept) {
  TempHome home;
  SeedRuntimeFile(home.data_dir());
  // An SQLite file begins with a fixed header string, so a block of the letter z cannot pass for a
  // database.
  write_text(home.data_dir() + "/kb.db", std::string(8192, 'z'));
  Child c(bin_path("velmora_kb"));
  json f = failure_of(c);
  // The code tells which stage failed: -1 for logging, -2 for loading the configuration, -3 for
  // opening the database.
  EXPECT_EQ(f["code"], -3);
  EXPECT_EQ(f["msg"], "open db: ping sqlite: file is not a database");
  // The damaged file must stay byte for byte as it was, neither emptied nor replaced by a new
  // database.
  EXPECT_EQ(read_text(home.data_dir() + "/kb.db"), std::string(8192, 'z'));
}

TEST(ServiceStartup, ForeignRuntimeFileIsReplaced) {
  TempHome home;
  write_text(home.data_dir() + "/kb.json", "\x89PNG garbage");
  KbService kb(false);
  ASSERT_TRUE(kb.ready()) << kb.report().dump();
  // The unreadable file has been overwritten with the token that the running service accepts.
  EXPECT_EQ(json::parse(read_text(home.data_dir() + "/kb.json"))["auth"], kb.token());
}

// The program file is the whole service: a copy alone in an empty directory,
// started from a directory that holds a broken vec0.so, imports and searches.
TEST(ServiceStartup, ACopyAloneInAnEmptyDirectoryImportsAndSearches) {
  TempHome home;
  const std::string lone = home.path() + "/lone", elsewhere = home.path() + "/elsewhere";
  std::filesystem::create_directories(lone);
  std::filesystem::copy_file(bin_path("velmora_kb"), lone + "/velmora_kb");
  // The working directory moves here before the start, so a service that looked there for its
  // vector extension would load this file and fail.
  write_text(elsewhere + "/vec0.so", "not a shared object");
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere);
  KbService kb(true, lone + "/velmora_kb");
  // The child has taken over the directory by now. It is set back at once because it belongs to
  // the whole test process.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(kb.ready()) << kb.report().dump() << read_text(home.data_dir() + "/logs/kb.log");

  auto api = [&](const std::string& path, const json& body) { return kb.call("POST", path, body.dump()).json(); };
  ASSERT_EQ(api("/api/v1/config/master-key", {{"key", "lone-master-key"}})["code"], 200);
  // The mock provider is configured without a key or an address, so no fake server is needed.
  ASSERT_EQ(api("/api/v1/config/llm", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}})["code"], 200);
  std::string id = api("/api/v1/knowledge-bases", {{"name", "lone"}})["data"]["id"];
  json article = api("/api/v1/knowledge-bases/" + id + "/articles", {{"content", "alpha beta gamma"}});
  ASSERT_EQ(article["code"], 200) << article.dump();
  // The query repeats the article's text word for word, so its chunk has to come first.
  json hits = api("/api/v1/knowledge-bases/" + id + "/search", {{"query", "alpha beta gamma"}});
  ASSERT_EQ(hits["code"], 200) << hits.dump();
  ASSERT_FALSE(hits["data"].empty());
  EXPECT_EQ(hits["data"][0]["article_id"], article["data"]["id"]);
  // Checked after the import and the search, while the service is still running, so files left
  // there at any of these stages would show up in the list.
  EXPECT_EQ(std::vector<std::string>{"velmora_kb"}, [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(lone)) names.push_back(e.path().filename());
    return names;
  }()) << "nothing unpacked beside the program";
}
