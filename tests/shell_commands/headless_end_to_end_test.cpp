// The commands end to end: `velmora --headless` with the backend stand-in
// installed, its routes scripted and its requests recorded.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "shell/media/video.hpp"
#include "shell_server/harness.hpp"
#include "support/child.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/process.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;

// A file that cannot be opened gives an empty list, while a line that is not JSON throws and fails
// the test.
std::vector<json> lines_of(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// Reads `n` answers by id, then ends the input and waits for the exit.
std::map<int, json> answers_then_end(Child& shell, std::size_t n) {
  // Keyed by id, so answers may come in any order and a repeated id does not count twice towards
  // `n`. Event lines carry no id and are passed over.
  std::map<int, json> answers;
  while (answers.size() < n) {
    auto line = shell.read_line(std::chrono::seconds(30));
    if (!line) {
      ADD_FAILURE() << "answers missing";
      break;
    }
    auto j = json::parse(*line);
    if (j.contains("id")) answers[j["id"].get<int>()] = j;
  }
  // The end of input is what tells the shell to leave, so it has to come before the wait; an exit
  // code other than 0 fails the test.
  shell.close_input();
  shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
  return answers;
}

TEST(CommandsEndToEnd, ThroughTheHeadlessShellToTheStandIn) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  // A real clip for the thumbnail of a new video.
  std::string clip = home.path() + "/clip.MP4";
  auto ffmpeg = shell::media::find_ffmpeg();
  ASSERT_TRUE(ffmpeg);
  // The lavfi source draws the picture itself: d=1:s=64x48 is one second at 64 by 48 pixels, so
  // the test needs no media file.
  auto made = run_and_wait(*ffmpeg, {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=64x48",
                                     "-f", "mp4", "-y", clip});
  ASSERT_TRUE(made && made->success());

  const std::string record = home.path() + "/requests.jsonl";
  json items = json::array();
  for (int i = 0; i < 3; ++i) items.push_back({{"id", i}, {"title", "文章" + std::to_string(i)}});
  // The routes are keyed by method and path. The last one answers without a data field, for which
  // the command is expected to give an empty array.
  FakeScript script(json{
      {"record", record},
      {"steps", json::array({json{{"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}}}}})},
      {"routes",
       {{"GET /article/list", {{"code", 200}, {"msg", "ok"}, {"data", {{"list", items}, {"pager", {{"total", 3}}}}}}},
        {"POST /article/video", {{"code", 200}, {"msg", "ok"}, {"data", {{"id", 11}}}}},
        {"POST /pix/upload", {{"code", 0}, {"msg", ""}, {"data", "http://127.0.0.1/p.png"}}},
        {"GET /record/sync/attempts/7", {{"code", 0}, {"msg", ""}}}}}});
  Child shell(bin_path("velmora"), {"--headless"}, true);
  bool up = false;
  // Commands are sent only after the backend has reported a numeric port. The deadline is looked
  // at between lines, so a read begun just before it may still use its own 30 seconds. A missing
  // line ends the test at once.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !up && std::chrono::steady_clock::now() < deadline;) {
    auto line = shell.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no state events";
    auto j = json::parse(*line);
    up = j.value("event", "") == "daemon:state-changed" && j["payload"]["port"].is_number();
  }
  ASSERT_TRUE(up);

  // All four are written without waiting for an answer in between; the ids tie the answers to
  // them. The video is sent with an empty thumb list, which is what makes the shell produce a
  // thumbnail from the clip.
  std::vector<json> calls = {
      {{"id", 1}, {"cmd", "get_article_list"}, {"args", {{"params", {{"page", {{"size", 3}}}}}}}},
      {{"id", 2},
       {"cmd", "create_video"},
       {"args", {{"title", "v"}, {"desc", ""}, {"files", {clip}}, {"thumb", json::array()}}}},
      {{"id", 3}, {"cmd", "upload_image_bytes_to_daemon"}, {"args", {{"data", base64_encode("png!")}, {"ext", "png"}}}},
      {{"id", 4}, {"cmd", "get_record_sync_attempts"}, {"args", {{"rid", 7}, {"limit", 5}}}},
  };
  for (const auto& c : calls) ASSERT_TRUE(shell.write_input(c.dump() + "\n"));
  auto answers = answers_then_end(shell, calls.size());

  EXPECT_EQ(answers[1]["value"]["total"], 3);
  // The scripted pager holds a total and no page size, so this 3 matches the size asked for in the
  // call.
  EXPECT_EQ(answers[1]["value"]["page_size"], 3);
  EXPECT_EQ(answers[1]["value"]["list"].size(), 3u);
  EXPECT_TRUE(answers[2]["ok"].get<bool>()) << answers[2].dump();
  // The id 11 that the route returned is not handed on to the caller.
  EXPECT_TRUE(answers[2]["value"].is_null());
  EXPECT_EQ(answers[3]["value"], "http://127.0.0.1/p.png");
  EXPECT_EQ(answers[4]["value"], json::array());

  // A later request with the same method and path replaces the earlier one, so a count of 1 below
  // shows that the request arrived, not that it arrived only once.
  std::map<std::string, json> by_path;
  for (auto& l : lines_of(record)) by_path[l["method"].get<std::string>() + " " + l["path"].get<std::string>()] = l;
  ASSERT_EQ(by_path.count("GET /article/list"), 1u);
  // The call gave size 3 inside params.page; simple=true is not among its arguments and is added
  // on the way.
  EXPECT_EQ(by_path["GET /article/list"]["query"], "size=3&simple=true");
  ASSERT_EQ(by_path.count("POST /article/video"), 1u);
  json body = json::parse(by_path["POST /article/video"]["body"].get<std::string>());
  // The command was given no thumb, so the single entry is the one made from the clip. It must lie
  // in the data directory and begin with the PNG signature.
  ASSERT_EQ(body["thumb"].size(), 1u) << body.dump();
  std::string thumb = body["thumb"][0];
  EXPECT_TRUE(thumb.starts_with(home.data_dir() + "/thumb-video/")) << thumb;
  EXPECT_TRUE(read_text(thumb).starts_with("\x89PNG"));
  ASSERT_EQ(by_path.count("POST /pix/upload"), 1u);
  auto parts = by_path["POST /pix/upload"]["parts"];
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]["name"], "file");
  // The part is recorded with no content type. Its bytes are compared in base64, and its file name
  // is made up by the shell, since the call gave only the data and the extension.
  EXPECT_EQ(parts[0]["content_type"], "");
  EXPECT_EQ(parts[0]["bytes_b64"], base64_encode("png!"));
  EXPECT_TRUE(parts[0]["filename"].get<std::string>().starts_with("paste-"));
  EXPECT_EQ(by_path["GET /record/sync/attempts/7"]["query"], "limit=5");
}

// The backend hands an article back on its event stream: the save window
// opens, collects the payload with the kept markdown, and saves.
TEST(CommandsEndToEnd, SaveHandOverThroughTheEventStream) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  const std::string record = home.path() + "/requests.jsonl";
  FakeScript script(json{
      {"record", record},
      {"steps", json::array({json{{"report", {{"login", true}, {"auth", "$auth"}, {"port", "$port"}}}}})},
      {"sse", json::array({json{{"event", "save"}, {"data", R"({"tempId":5,"title":"回来的标题"})"}}})},
      {"routes",
       {{"POST /article/save", {{"code", 200}, {"msg", "ok"}}},
        {"POST /article/update/5", {{"code", 200}, {"msg", "ok"}, {"data", {{"id", 5}}}}}}}});
  Child shell(bin_path("velmora"), {"--headless"}, true);
  // The save event may arrive before or after the state event that carries the port. Both loops
  // therefore look for it; if only the second did, an early event would be lost and the test would
  // run into its deadline.
  bool saved_event = false, prepared = false, up = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !up && std::chrono::steady_clock::now() < deadline;) {
    auto line = shell.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no state events";
    auto j = json::parse(*line);
    up = j.value("event", "") == "daemon:state-changed" && j["payload"]["port"].is_number();
    if (j.value("event", "") == "sse:event" && j["payload"].value("event_type", "") == "save") saved_event = true;
  }
  ASSERT_TRUE(up);
  ASSERT_TRUE(shell.write_input(
      json{{"id", 1},
           {"cmd", "prepare_save_article"},
           {"args", {{"tempId", 5}, {"title", "t"}, {"desc", ""}, {"files", json::array()}, {"content", "<p>"}, {"markdown", "# 保留"}}}}
          .dump() +
      "\n"));
  // Two things must have happened before the pending data is asked for: the event has come in, and
  // the prepare call has been answered so that its markdown is kept.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(saved_event && prepared) && std::chrono::steady_clock::now() < deadline;) {
    auto line = shell.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no save event";
    auto j = json::parse(*line);
    if (j.value("event", "") == "sse:event" && j["payload"].value("event_type", "") == "save") saved_event = true;
    if (j.contains("id") && j["id"] == 1) {
      EXPECT_TRUE(j["ok"].get<bool>()) << *line;
      prepared = true;
    }
  }
  ASSERT_TRUE(saved_event && prepared);
  ASSERT_TRUE(shell.write_input(R"({"id":2,"cmd":"get_pending_save_data"})" "\n"));
  ASSERT_TRUE(shell.write_input(
      json{{"id", 3},
           {"cmd", "save_article"},
           {"args", {{"tempId", 5}, {"title", "回来的标题"}, {"desc", ""}, {"files", json::array()}, {"autoThumb", true}, {"thumb", json::array()}}}}
          .dump() +
      "\n"));
  // Answer 1 was already read by the loop above, so only ids 2 and 3 are still to come.
  auto answers = answers_then_end(shell, 2);
  // Id and title come from the event's data, the markdown from the prepare call: the event itself
  // carries none.
  EXPECT_EQ(answers[2]["value"], (json{{"tempId", 5}, {"title", "回来的标题"}, {"markdown", "# 保留"}}));
  EXPECT_TRUE(answers[3]["ok"].get<bool>()) << answers[3].dump();

  std::vector<std::string> posted;
  for (auto& l : lines_of(record))
    if (l["method"] == "POST") posted.push_back(l["path"].get<std::string>() + " " + l["body"].get<std::string>());
  // Compared as text, so the order of the keys counts as well as their values. The spelling
  // differs between the two bodies: tempId in the first, tempID in the second, whose path also
  // holds the 5.
  EXPECT_EQ(posted, (std::vector<std::string>{
                        R"(/article/save {"tempId":5,"title":"t","desc":"","files":[],"content":"<p>","markdown":"# 保留"})",
                        R"(/article/update/5 {"tempID":5,"title":"回来的标题","desc":"","files":[],"autoThumb":true,"thumb":[]})"}));
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // Only names made up of digits are processes; /proc holds other entries too.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read from behind the last one. For "12 (a) b) S 7 ..." that leaves " S 7 ...", giving
    // state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// What the descriptors of `pid` name.
std::vector<std::string> fd_targets(pid_t pid) {
  // A directory that cannot be opened gives an empty list instead of an exception.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  return out;
}

// A descriptor that reached the shell without close-on-exec goes no further:
// both services start without it.
TEST(CommandsEndToEnd, ServicesDoNotInheritTheShellsDescriptors) {
  TempHome home;
  install_fake_backend();
  pin_kb_port(home);
  FakeScript script(
      json{{"steps", json::array({json{{"report", {{"login", false}, {"auth", "$auth"}, {"port", "$port"}}}}})}});
  const std::string marker = home.path() + "/inherited-marker";
  // Opened without O_CLOEXEC on purpose, and before the shell is started, so that the shell
  // inherits it. The test's own copy can be closed right after the start.
  int leaked = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  Child shell(bin_path("velmora"), {"--headless"}, true);
  ::close(leaked);
  bool backend_up = false, kb_up = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(backend_up && kb_up) && std::chrono::steady_clock::now() < deadline;) {
    auto line = shell.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line) << "no state events";
    auto j = json::parse(*line);
    std::string ev = j.value("event", "");
    // Answers and events without an object as payload are skipped before the port is looked up.
    if (!j["payload"].is_object()) continue;
    // Each flag stays set once its service has reported a port, so the two may come up in either
    // order.
    backend_up = backend_up || (ev == "daemon:state-changed" && j["payload"]["port"].is_number());
    kb_up = kb_up || (ev == "kb:state-changed" && j["payload"]["port"].is_number());
  }
  ASSERT_TRUE(backend_up && kb_up);
  auto holds_marker = [&](pid_t pid) {
    auto t = fd_targets(pid);
    return std::find(t.begin(), t.end(), marker) != t.end();
  };
  // Without this check the test could pass for the wrong reason: a shell that never got the
  // descriptor could not pass it on.
  ASSERT_TRUE(holds_marker(shell.pid())) << "the shell got the descriptor";
  auto services = children_of(shell.pid());
  // Keeps the loop below from passing over an empty list.
  EXPECT_GE(services.size(), 2u) << "the backend and velmora_kb";
  for (pid_t pid : services) EXPECT_FALSE(holds_marker(pid)) << read_text("/proc/" + std::to_string(pid) + "/cmdline");
  shell.close_input();
  shell.read_rest();
  EXPECT_EQ(shell.wait(), 0);
}

}  // namespace
}  // namespace velmora::test
