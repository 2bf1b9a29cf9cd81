// The knowledge-base commands through `velmora --headless`: the main road on
// the real velmora_kb, and a stream of a stand-in that the end of input
// interrupts.
#include <filesystem>
#include <set>

#include "kb_fixture.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "velmora/common/http_client.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// The first output line, among those read so far and then those that follow,
// for which `pred` holds; every line is kept in `seen`.
std::optional<json> read_until(Child& shell, std::vector<json>& seen, const std::function<bool(const json&)>& pred) {
  // Lines already read are searched first, because an answer may have been passed over while the
  // caller waited for a different one. A match is not removed, so the same search gives the same
  // line again.
  for (const auto& j : seen)
    if (pred(j)) return j;
  // The deadline is checked only between lines and a single read may itself wait 30 seconds, so
  // one call can last almost a minute.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    auto line = shell.read_line(std::chrono::seconds(30));
    if (!line) return std::nullopt;
    json j = json::parse(*line, nullptr, false);
    seen.push_back(j);
    if (pred(j)) return j;
  }
  return std::nullopt;
}

// The port must be a number, so a state change that carries none is passed over. The event name is
// tested first, because operator[] on a const json needs the key to exist.
bool kb_ready(const json& j) { return j.value("event", "") == "kb:state-changed" && j["payload"]["port"].is_number(); }
auto answer_of(int id) {
  return [id](const json& j) { return j.contains("id") && j["id"] == id; };
}

// Puts the fake backend under the file name the shell looks up for the knowledge base, so that the
// shell starts the fake instead. ASSERT_TRUE needs a function returning void, and on failure it
// leaves only this helper, not the calling test.
void install_as_kb_program() {
  auto target = *shell::sidecar_file_name(shell::kKnowledgeBase);
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  // Without overwrite_existing the copy would fail if a program already stood at the target.
  std::filesystem::copy_file(bin_path("fake_backend"), target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  ASSERT_TRUE(shell::record_installed_version("velmora_kb", "v99.0.0"));
}

TEST(HeadlessKb, MainRoadOnTheRealService) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  json runtime = json::parse(read_text(home.data_dir() + "/kb.json"));
  Child shell(bin_path("velmora"), {"--headless"}, true);
  std::vector<json> seen;
  auto ready = read_until(shell, seen, kb_ready);
  ASSERT_TRUE(ready) << "the service did not come up";
  int port = (*ready)["payload"]["port"];

  // No sign-in yet: the test delivers the master key itself.
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/config/master-key";
  // The recorded auth value is sent as it stands, with no scheme added in front of it.
  req.headers = {{"Authorization", runtime["auth"].get<std::string>()}, {"Content-Type", "application/json"}};
  req.body = R"({"key":"a-test-master-key"})";
  auto res = http_request(req);
  ASSERT_TRUE(res && res->status == 200);

  // All four commands go in one write, one JSON object per line. The ids pair each answer with its
  // command, whatever order the answers come in.
  ASSERT_TRUE(shell.write_input(
      R"({"id":1,"cmd":"kb_health"})"
      "\n"
      R"({"id":2,"cmd":"kb_create_knowledge_base","args":{"body":{"name":"headless"}}})"
      "\n"
      R"({"id":3,"cmd":"kb_create_llm_config","args":{"body":{"provider":"mock","model":"m","embed_model":"e"}}})"
      "\n"
      R"({"id":4,"cmd":"kb_get_connection"})"
      "\n"));
  auto a1 = read_until(shell, seen, answer_of(1));
  auto a2 = read_until(shell, seen, answer_of(2));
  auto a3 = read_until(shell, seen, answer_of(3));
  auto a4 = read_until(shell, seen, answer_of(4));
  ASSERT_TRUE(a1 && a2 && a3 && a4);
  EXPECT_EQ((*a1)["value"], true);
  EXPECT_EQ((*a2)["value"]["name"], "headless") << a2->dump();
  // The request names no dimension, so 1536 has to be filled in on the answering side.
  EXPECT_EQ((*a3)["value"]["embed_dim"], 1536) << a3->dump();
  EXPECT_EQ((*a4)["value"]["ready"], true);
  EXPECT_EQ((*a4)["value"]["port"], port);

  ASSERT_TRUE(shell.write_input(R"({"id":5,"cmd":"kb_list_knowledge_bases"})"
                                "\n"));
  // Input closes right after command 5 is written, so its answer must still come out before the
  // shell exits.
  shell.close_input();
  std::string rest = shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
  // Command 2 created the only knowledge base, hence a total of 1. The rest is searched as raw
  // text, so the fragment must match the compact form without spaces.
  EXPECT_NE(rest.find(R"("total":1)"), std::string::npos) << rest;
}

TEST(HeadlessKb, AStandInStreamReachesThePageAndTheEndOfInputStopsCleanly) {
  TempHome home;
  RecordingServer srv;
  srv.require_token("tok-standin");
  // One delta is sent and then the stream stays open until release_stalls, so it is still running
  // when the input ends below.
  srv.script("POST /api/v1/generate/title/stream",
             Scripted{200, "text/event-stream", {"data: 第一\n\n"}, {}, true, false});
  srv.answer(200, envelope(200, "ok", R"({"total":0,"list":null})"));
  // The fake program reports the port and token of srv, so the shell sends its requests to the
  // recording server inside this test process.
  FakeScript script(json{
      {"kb",
       {{"steps",
         json::array({json{{"report", {{"auth", "tok-standin"}, {"port", srv.port()}, {"version", "v2.3.2"}}}}})}}}});
  install_fake_backend();
  install_as_kb_program();
  Child shell(bin_path("velmora"), {"--headless"}, true);
  std::vector<json> seen;
  auto ready = read_until(shell, seen, kb_ready);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["payload"]["port"], srv.port());

  ASSERT_TRUE(shell.write_input(R"({"id":1,"cmd":"kb_list_knowledge_bases"})"
                                "\n"
                                R"({"id":2,"cmd":"kb_stream_title","args":{"payload":{"content":"x"}}})"
                                "\n"));
  auto listed = read_until(shell, seen, answer_of(1));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["value"]["total"], 0);
  // Accepts the answer or any generation event, so whichever came first is returned. Waiting for
  // the answer alone would hide an event that overtook it.
  auto task = read_until(
      shell, seen, [](const json& j) { return answer_of(2)(j) || j.value("event", "").starts_with("kb:generate:"); });
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->contains("id")) << "the task id comes before its stream's events: " << task->dump();
  std::string id = (*task)["value"];
  auto delta = read_until(shell, seen, [](const json& j) { return j.value("event", "") == "kb:generate:delta"; });
  ASSERT_TRUE(delta);
  EXPECT_EQ((*delta)["payload"]["taskId"], id);
  EXPECT_EQ((*delta)["payload"]["text"], "第一");
  auto recorded = srv.requests();
  ASSERT_EQ(recorded.size(), 2u);  // the two commands run at once, in no fixed order
  std::set<std::string> targets;
  for (const auto& r : recorded) {
    targets.insert(r.target);
    EXPECT_EQ(r.header("Authorization"), "tok-standin");
  }
  EXPECT_EQ(targets, (std::set<std::string>{"/api/v1/knowledge-bases", "/api/v1/generate/title/stream"}));

  // Input ends while the stream stalls: the shell exits as on quit.
  shell.close_input();
  // The output is drained before the wait, since a child blocked on a full pipe could not exit.
  shell.read_rest();
  EXPECT_EQ(shell.wait(std::chrono::seconds(20)), 0);
  // Released only after the exit has been checked, so the shell cannot have stopped merely because
  // the stream finished.
  srv.release_stalls();
}

}  // namespace
