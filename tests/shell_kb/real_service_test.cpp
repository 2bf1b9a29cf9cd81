// The knowledge-base commands on the real velmora_kb under the shell's
// supervision: the routes it serves, the gate, a stopped or restarted
// service, and what never reaches a log.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <future>

#include "fakes/fake_provider.hpp"
#include "kb_fixture.hpp"
#include "shell/server/client.hpp"
#include "shell/server/sidecar_update/install.hpp"
#include "shell/server/kb_client.hpp"
#include "shell/models/kb.hpp"
#include "shell/server/kb_sse.hpp"
#include "shell/state/kb_endpoint.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// Both keys are distinctive strings, so that a search through logs and answers finds them if they
// leak.
constexpr const char* kMasterKey = "the-users-master-key-7f3a";
constexpr const char* kApiKey = "sk-provider-secret-0123456789";

// Events without `ready` count as not ready, and the port is looked at only when it is true.
bool ready_event(const json& j) { return j.value("ready", false) && j["port"].is_number(); }

// Runs a real service process below the shell for each test. A test calls start() first and then
// sends commands through sh, which also collects the events.
class RealKb : public ::testing::Test {
 protected:
  // The user goes into the state before the service starts, because the user's open_id is what
  // gets delivered as the master key. The ready event alone is not enough: delivery may finish
  // later, and until then the service refuses the commands that need the key. With false, the
  // service is ready but has no key.
  void start(bool with_user = true) {
    pin_kb_port(home);
    if (with_user)
      sh.state().backend.with([](shell::BackendInfo& b) {
        shell::UserInfo u;
        u.id = 1;
        u.open_id = kMasterKey;
        b.user = u;
      });
    shell::start_kb(sh.app);
    ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
    if (with_user) {
      ASSERT_TRUE(Shell::eventually([&] { return sh.state().kb.get().master_key_set; }));
    }
  }
  // Gives -1 while no process is recorded.
  pid_t kb_pid() { return sh.state().kb_process.with([](auto& p) { return p ? p->process.pid() : -1; }); }
  // Declared before sh, so the directory is there before the shell is built and is removed only
  // after it is gone.
  TempHome home;
  KbShell sh;
};

TEST_F(RealKb, KnowledgeBasesOnTheMainRoad) {
  start();
  EXPECT_EQ(sh.call("kb_health").text, "true");
  auto conn = sh.call("kb_get_connection").value();
  EXPECT_EQ(conn["ready"], true);
  EXPECT_EQ(conn["master_key_set"], true);
  // The key was already delivered during start(); asking again still answers true.
  EXPECT_EQ(sh.call("kb_inject_master_key").text, "true");

  Answer created = sh.call("kb_create_knowledge_base", {{"body", {{"name", "笔记"}}}});
  ASSERT_TRUE(created.ok) << created.text;
  std::string id = created.value()["id"];
  EXPECT_TRUE(id.starts_with("kb_"));
  EXPECT_EQ(created.value()["description"], "");
  // The raw text is checked because parsing would sort the keys and hide the order in which they
  // were sent.
  EXPECT_TRUE(created.text.starts_with(R"({"id":)")) << "the service's key order: " << created.text;

  // The body may also be an array, whose elements fill the fields in order: name first, then
  // description.
  Answer updated = sh.call("kb_update_knowledge_base", {{"id", id}, {"body", json::array({"改名", "说明"})}});
  ASSERT_TRUE(updated.ok) << updated.text;
  EXPECT_EQ(updated.value()["name"], "改名");
  EXPECT_EQ(sh.call("kb_get_knowledge_base", {{"id", id}}).value()["description"], "说明");
  // Eleven more and the first make 12. The total counts them all, while the list holds a default
  // page of 10.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(sh.call("kb_create_knowledge_base", {{"body", {{"name", "n"}}}}).ok);
  auto list = sh.call("kb_list_knowledge_bases").value();
  EXPECT_EQ(list["total"], 12);
  EXPECT_EQ(list["list"].size(), 10u);

  struct Refusal {
    const char* cmd;
    json args;
    const char* text;
  };
  // An id of ".." gets the same answer as an unknown id. The texts reach the caller as the bare
  // message, in JSON quotes.
  const Refusal refusals[] = {
      {"kb_create_knowledge_base", {{"body", {{"name", ""}}}}, "参数错误"},
      {"kb_get_knowledge_base", {{"id", "kb_missing"}}, "not found"},
      {"kb_get_knowledge_base", {{"id", ".."}}, "not found"},
      {"kb_delete_knowledge_base", {{"id", "kb_missing"}}, "not found"},
  };
  for (const auto& r : refusals) EXPECT_EQ(sh.call(r.cmd, r.args).text, quoted(r.text)) << r.cmd;
  EXPECT_EQ(sh.call("kb_delete_knowledge_base", {{"id", id}}).text, "null");
  // A second delete is an error, not a silent success.
  EXPECT_EQ(sh.call("kb_delete_knowledge_base", {{"id", id}}).text, quoted("not found"));
}

TEST_F(RealKb, LlmConfigurationsModelsAndTest) {
  start();
  // Keeps what the shell writes to standard error from here on for the search for secrets at the
  // end.
  testing::internal::CaptureStderr();
  // The binding itself, with the body read as the page sends it.
  auto client = shell::kb_client_from_state(sh.state());
  ASSERT_TRUE(client);
  auto body = shell::json::read_text<shell::LLMConfigBody>(R"({"provider":"mock","model":"m","embed_model":"e"})");
  ASSERT_TRUE(body) << body.error();
  auto stored = shell::post_json_llm_config(*client, "/api/v1/config/llm", *body);
  ASSERT_TRUE(stored) << stored.error().message_text();
  // Success and the presence of data are separate: the result holds an optional, and only a filled
  // one has text to parse.
  ASSERT_TRUE(stored->has_value());
  auto first = json::parse((*stored)->text);
  // The body gave neither number, so these are the defaults. A configuration stored without a key
  // still shows a mask.
  EXPECT_EQ(first["embed_dim"], 1536);
  EXPECT_EQ(first["max_context"], 8192);
  EXPECT_EQ(first["api_key_masked"], "****");
  EXPECT_FALSE(first.contains("api_key"));
  // The shell accepts a body without any fields, so the refusal below comes from the service.
  auto empty = shell::json::read_text<shell::LLMConfigBody>("{}");
  ASSERT_TRUE(empty);
  auto refused = shell::post_json_llm_config(*client, "/api/v1/config/llm", *empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message_text(), "参数错误");

  Answer second = sh.call("kb_create_llm_config", {{"body", {{"provider", "openai"},
                                                             {"api_key", kApiKey},
                                                             {"base_url", "http://127.0.0.1:9/v1"},
                                                             {"model", "gpt"},
                                                             {"embed_model", "emb"},
                                                             {"embed_dim", 8}}}});
  ASSERT_TRUE(second.ok) << second.text;
  // The mask keeps the first four and the last four characters: "sk-p" and "6789" from the key
  // above.
  EXPECT_EQ(second.value()["api_key_masked"], "sk-p****6789");
  EXPECT_EQ(second.text.find(kApiKey), std::string::npos) << "answers carry keys masked";
  auto configs = sh.call("kb_list_llm_configs").value();
  ASSERT_EQ(configs.size(), 2u);
  // The newer configuration is listed first, and creating it has made it active in place of the
  // older one.
  EXPECT_EQ(configs[0]["id"], second.value()["id"]);
  EXPECT_EQ(configs[0]["active"], true);
  EXPECT_EQ(configs[1]["active"], false);

  std::string first_id = first["id"];
  EXPECT_EQ(sh.call("kb_activate_llm_config", {{"id", first_id}}).value()["active"], true);
  // The "latest" configuration is the active one, not the one created last.
  EXPECT_EQ(sh.call("kb_latest_llm_config").value()["id"], first_id);
  EXPECT_EQ(sh.call("kb_activate_llm_config", {{"id", "llm_none"}}).text, quoted("not found"));
  EXPECT_EQ(sh.call("kb_create_llm_config", {{"body", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"},
                                                       {"proxy", "ftp://h:1"}}}})
                .text,
            quoted("invalid proxy: proxy scheme must be http, https, socks5, or socks5h"));

  auto models = sh.call("kb_discover_llm_models", {{"payload", {{"provider", "mock"}}}});
  ASSERT_TRUE(models.ok) << models.text;
  EXPECT_EQ(models.value()["chat_models"], json::array({"mock-chat"}));
  // Discovery needs a provider in the payload and does not fall back to the active configuration
  // as the test command does.
  EXPECT_EQ(sh.call("kb_discover_llm_models", {{"payload", json::object()}}).text, quoted("参数错误"));
  auto tested = sh.call("kb_test_llm", {{"payload", json::object()}});
  ASSERT_TRUE(tested.ok) << tested.text;
  EXPECT_EQ(tested.value()["ok"], true) << "the active mock configuration";

  EXPECT_EQ(sh.call("kb_delete_llm_config", {{"id", first_id}}).text, "null");
  EXPECT_EQ(sh.call("kb_delete_llm_config", {{"id", first_id}}).text, quoted("not found"));

  // The secrets are looked for in two places, as the shell and the service are separate processes:
  // the shell's captured standard error here, and the service's own log file below.
  std::string log = testing::internal::GetCapturedStderr();
  std::string token = *sh.state().kb.get().auth;
  for (const std::string& secret : {std::string(kApiKey), std::string(kMasterKey), token})
    EXPECT_EQ(log.find(secret), std::string::npos) << "in the shell's standard error";
  std::string kb_log = read_text(home.data_dir() + "/logs/kb.log");
  for (const std::string& secret : {std::string(kApiKey), std::string(kMasterKey), token})
    EXPECT_EQ(kb_log.find(secret), std::string::npos) << "in kb.log";
}

TEST_F(RealKb, BeforeTheMasterKeyTheGateRefusesAndKeyDeliveryIsFalse) {
  start(false);
  EXPECT_EQ(sh.call("kb_inject_master_key").text, "false") << "no signed-in user";
  const std::string notice = quoted("master key not set; call POST /api/v1/config/master-key first");
  // Reading configurations and index figures is refused, just as creating a configuration is.
  for (const char* cmd : {"kb_list_llm_configs", "kb_latest_llm_config", "kb_get_index_stats"})
    EXPECT_EQ(sh.call(cmd).text, notice) << cmd;
  EXPECT_EQ(sh.call("kb_create_llm_config", {{"body", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}}}}).text,
            notice);
  EXPECT_TRUE(sh.call("kb_list_knowledge_bases").ok) << "knowledge bases need no key";
  // A stream before the key: the refusal envelope becomes the stream's error.
  Answer a = sh.call("kb_stream_title", {{"payload", {{"content", "x"}}}});
  // The command itself succeeds and hands out a task id; the refusal arrives later, as an event
  // for that task.
  ASSERT_TRUE(a.ok);
  std::string id = a.value();
  auto err = sh.wait_event("kb:generate:error", [&](const json& p) { return p["taskId"] == id; });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], 425);
  // An error does not replace the end of the stream: done follows for the same task.
  EXPECT_TRUE(sh.wait_event("kb:generate:done", [&](const json& p) { return p["taskId"] == id; }));

  // The user signs in after the service has started, so the key is delivered by the explicit
  // command below. The gate then opens without a restart.
  sh.state().backend.with([](shell::BackendInfo& b) {
    shell::UserInfo u;
    u.open_id = kMasterKey;
    b.user = u;
  });
  EXPECT_EQ(sh.call("kb_inject_master_key").text, "true");
  EXPECT_TRUE(sh.call("kb_list_llm_configs").ok);
}

// A process halted by SIGSTOP keeps its listening socket, so connections are not refused; they
// simply get no reply. This exercises the time limits, unlike the killed service in the next test.
TEST_F(RealKb, AStoppedServiceAnswersNothingAndKeyDeliveryGivesUp) {
  start();
  pid_t pid = kb_pid();
  // kill() takes -1 as every process the caller may signal, so the pid is checked first.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // start() left this flag set; clearing it records the key as still to be delivered.
  sh.state().kb.with([](shell::KbInfo& k) { k.master_key_set = false; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sh.call("kb_health").text, "false");
  // The health check has to give up by itself, since the halted service will not end the
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  testing::internal::CaptureStderr();
  EXPECT_EQ(sh.call("kb_inject_master_key").text, "false");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kb] 注入主密钥请求失败: "), std::string::npos) << log;
  EXPECT_EQ(log.find(kMasterKey), std::string::npos);
  // Continuing the process shows that it recovers, and lets it react to an ordinary request to end
  // at teardown.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_EQ(sh.call("kb_health").text, "true");
}

TEST_F(RealKb, AKilledServiceFailsAtOnceAndARestartIsFollowed) {
  start();
  // Copied before the kill: the port and token are needed to restore the stale record, to occupy
  // the port and to compare with the new ones.
  auto old = sh.state().kb.get();
  pid_t pid = kb_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits until the process has really gone, so that the calls below meet a dead service and not
  // one still ending.
  ASSERT_TRUE(Shell::eventually([&] { return process_gone(pid); }));
  // The record may still name the dead process: requests fail at once.
  sh.record_service(old.port, old.auth);
  Answer a = sh.call("kb_list_knowledge_bases");
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value().get<std::string>().starts_with("请求失败: ")) << a.text;
  EXPECT_EQ(sh.call("kb_health").text, "false");
  Answer s = sh.call("kb_stream_summary", {{"payload", {{"content", "x"}}}});
  auto err = sh.wait_event("kb:generate:error", [&](const json& p) { return p["taskId"] == s.value(); });
  ASSERT_TRUE(err);
  // This code comes from the shell's side, as nobody answered. The gate's refusal in the earlier
  // test carried the service's own code, 425.
  EXPECT_EQ((*err)["code"], 5991);

  // Restarted on another port (the old one taken) with a new token.
  shell::stop_kb_process(sh.state());
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The killed service's end of a kept connection may wait out its TIME_WAIT
  // on that port; a listener may take the port all the same, as servers do.
  int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Takes the port the killed service had, so the restarted one has to choose another.
  addr.sin_port = htons(*old.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is what really occupies the port: on Linux, two sockets that both set SO_REUSEADDR
  // may share a port as long as neither listens.
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_TRUE(shell::restart_sidecars(sh.app, shell::kKnowledgeBase));
  ASSERT_TRUE(sh.wait_event("kb:state-changed", ready_event));
  auto now = sh.state().kb.get();
  ::close(holder);
  // Both halves of the record must change, or later commands would use a dead address or an
  // outdated token.
  EXPECT_NE(now.port, old.port);
  EXPECT_NE(now.auth, old.auth);
  EXPECT_TRUE(sh.call("kb_list_knowledge_bases").ok) << "the next command uses the new port and token";
}

TEST_F(RealKb, ArticlesSearchAndRebuild) {
  start();
  // Comes first, so that the import, search and rebuild below run with the mock configuration as
  // the active one.
  ASSERT_TRUE(sh.call("kb_create_llm_config", {{"body", {{"provider", "mock"}, {"model", "m"}, {"embed_model", "e"}}}}).ok);
  std::string kb = sh.call("kb_create_knowledge_base", {{"body", {{"name", "docs"}}}}).value()["id"];
  // A null chunk_size is accepted like one that was left out.
  Answer imported = sh.call("kb_import_article", {{"kbId", kb},
                                                  {"body", {{"title", "向量"}, {"content", "# 向量\n\n近邻搜索的说明。"},
                                                            {"content_type", "markdown"}, {"chunk_size", nullptr}}}});
  ASSERT_TRUE(imported.ok) << imported.text;
  std::string article = imported.value()["id"];
  EXPECT_EQ(imported.value()["status"], "done");
  // The same title and content in the same knowledge base are refused as a duplicate, so the total
  // below stays at 1.
  EXPECT_EQ(sh.call("kb_import_article", {{"kbId", kb}, {"body", {{"title", "向量"}, {"content", "# 向量\n\n近邻搜索的说明。"},
                                                                  {"content_type", "markdown"}}}})
                .text,
            quoted("文章已存在（content_hash 重复）"));
  EXPECT_EQ(sh.call("kb_get_article_status", {{"kbId", kb}, {"articleId", article}}).value(),
            (json{{"id", article}, {"status", "done"}}));
  EXPECT_EQ(sh.call("kb_list_articles", {{"kbId", kb}}).value()["total"], 1);
  Answer hits = sh.call("kb_search", {{"kbId", kb}, {"payload", {{"query", "近邻"}, {"top_k", 3}}}});
  ASSERT_TRUE(hits.ok) << hits.text;
  ASSERT_FALSE(hits.value().empty());
  EXPECT_EQ(hits.value()[0]["article_id"], article);
  // A null payload is not a missing argument: the call reaches the check that answers with this
  // text.
  EXPECT_EQ(sh.call("kb_search", {{"kbId", kb}, {"payload", nullptr}}).text, quoted("参数错误"));
  EXPECT_EQ(sh.call("kb_get_index_stats").value()["total_articles"], 1);

  // The blocking rebuild resolves with the final record as the service wrote it.
  Answer rebuilt = sh.call("kb_rebuild_indexes", {{"newDim", 0}});
  ASSERT_TRUE(rebuilt.ok) << rebuilt.text;
  EXPECT_EQ(rebuilt.value()["type"], "complete");
  // Both forms of the rebuild use this flag, so it must be free again before the streamed one
  // starts.
  EXPECT_FALSE(sh.state().kb_rebuild_running->load());

  // The streamed one: progress records, the last one complete; then the flag is free.
  ASSERT_EQ(sh.call("kb_rebuild_indexes_stream").text, "null");
  auto done = sh.wait_event("kb:rebuild:progress", [](const json& p) { return p["type"] == "complete"; });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["current"], (*done)["total"]);
  // Polled, because the flag may be released a moment after the last event.
  EXPECT_TRUE(Shell::eventually([&] { return !sh.state().kb_rebuild_running->load(); }));
  for (const auto& e : sh.events()) EXPECT_NE(e.first, "kb:rebuild:error") << e.second;

  // The service's own stream, cut at every byte, gives the events of the whole.
  auto [port, token] = *shell::kb_endpoint(sh.state());
  // Sent past the shell, straight to the service, to get the unprocessed bytes of the stream.
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/system/rebuild-indexes";
  req.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
  req.body = R"({"new_dim":0})";
  auto raw = http_request(req);
  ASSERT_TRUE(raw && raw->status == 200);
  // Feeds the pieces to a new relay in the order a response arrives: head, pieces, end. A fresh
  // object for each call keeps half-read records from carrying over into the next one.
  auto relay = [](const std::vector<std::string>& pieces) {
    std::vector<std::pair<std::string, std::string>> ev;
    shell::RebuildRelay r([&](std::string_view e, std::string p) { ev.emplace_back(std::string(e), std::move(p)); },
                          [](const std::string&) {});
    r.head("text/event-stream");
    for (const auto& p : pieces) r.piece(p);
    r.ended();
    return ev;
  };
  auto whole = relay({raw->body});
  // With at least two events, some of the cuts below fall between records and not just inside one.
  ASSERT_GE(whole.size(), 2u) << raw->body;
  EXPECT_EQ(whole.back().first, "kb:rebuild:progress");
  // Runs from 1 to size - 1, so both pieces hold at least one byte; a body of 5 bytes would give
  // the 4 cuts 1+4 to 4+1. This includes cuts inside a field name, a number or the separator
  // between two records.
  for (std::size_t a = 1; a < raw->body.size(); ++a)
    ASSERT_EQ(relay({raw->body.substr(0, a), raw->body.substr(a)}), whole) << "cut at " << a;

  EXPECT_EQ(sh.call("kb_delete_article", {{"kbId", kb}, {"articleId", article}}).text, "null");
  EXPECT_EQ(sh.call("kb_delete_article", {{"kbId", kb}, {"articleId", article}}).text, quoted("not found"));
}

TEST_F(RealKb, AServiceKilledMidRequestEndsTheWaitAtOnce) {
  start();
  FakeProvider provider;
  // Atomic because the handler sets it on a provider thread while the test reads it here.
  std::atomic<bool> asked{false};
  provider.on("POST", "/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    // Holds the request for up to 150 * 100 ms = 15 s, far beyond the 3 s allowed below, so a
    // quick end can only come from the kill. Checking stopping() lets the provider shut down
    // without sitting out the rest.
    for (int i = 0; i < 150 && !provider.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.status = 500;
  });
  // Points the service at the fake provider, so that testing this configuration sends a request to
  // the handler above.
  Answer created = sh.call("kb_create_llm_config", {{"body", {{"provider", "openai"},
                                                              {"api_key", kApiKey},
                                                              {"base_url", provider.base()},
                                                              {"model", "gpt"},
                                                              {"embed_model", "emb"},
                                                              {"embed_dim", 8}}}});
  ASSERT_TRUE(created.ok) << created.text;
  // The call blocks until it is answered, so it runs on its own thread while this one kills the
  // service.
  auto pending = std::async(std::launch::async, [&] { return sh.call("kb_test_llm", {{"payload", json::object()}}); });
  // Killing only after the provider was asked ensures that the request is truly in progress.
  ASSERT_TRUE(Shell::eventually([&] { return asked.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(kb_pid(), SIGKILL), 0);
  Answer a = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(a.ok);
  std::string text = a.value().get<std::string>();
  // Which prefix appears depends on how far the exchange had got when the connection broke, so
  // both are accepted.
  EXPECT_TRUE(text.starts_with("读取响应失败: ") || text.starts_with("请求失败: ")) << text;
  EXPECT_EQ(text.find(kApiKey), std::string::npos);
}

}  // namespace
