// kb_search through `velmora --headless` (a JSON line in, its answer line
// out) beside the same POST made directly with libcurl on a fresh
// connection, in the same run, against one answering stand-in of velmora_kb
// (started by the shell as its kb program through the backend stand-in). The
// difference is what the shell adds to one search: reading the line,
// dispatch, the client, the envelope and the answer line.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "shell/server/sidecars.hpp"
#include "velmora/common/http_client.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string search_answer() {
  json hits = json::array();
  for (int i = 0; i < 10; ++i)
    hits.push_back({{"chunk_id", "chk_" + std::to_string(i)}, {"article_id", "art_1"}, {"title", "标题"},
                    {"content", std::string(200, 'x')}, {"chunk_index", i}, {"distance", 0.1 * i},
                    {"created_at", "2026-01-01T00:00:00Z"}, {"source_url", ""}, {"tags", json::array()}});
  return json{{"code", 200}, {"msg", "ok"}, {"data", hits}}.dump();
}

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    const std::string fake = std::string(VELMORA_BIN_DIR) + "/fake_backend";
    for (int c : {velmora::shell::kBackend, velmora::shell::kKnowledgeBase}) {
      auto target = *velmora::shell::sidecar_file_name(c);
      fs::create_directories(fs::path(target).parent_path());
      fs::copy_file(fake, target, fs::copy_options::overwrite_existing);
      ::chmod(target.c_str(), 0755);
    }
    (void)velmora::shell::record_installed_version("velmora_server", "v99.0.0");
    (void)velmora::shell::record_installed_version("velmora_kb", "v99.0.0");

    const std::string answer = search_answer();
    srv.Post(".*", [answer](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
    srv.set_tcp_nodelay(true);
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    json script = {{"kb", {{"steps", json::array({json{{"report", {{"auth", "tok"}, {"port", port}, {"version", "v2.3.2"}}}}})}}}};
    ::setenv("FAKE_BACKEND_SCRIPT", script.dump().c_str(), 1);

    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string prog = std::string(VELMORA_BIN_DIR) + "/velmora";
    char* argv[] = {prog.data(), const_cast<char*>("--headless"), nullptr};
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    ::close(in[0]);
    ::close(out[1]);
    to_shell = in[1];
    from_shell = out[0];
    while (true) {
      json line = json::parse(read_line(), nullptr, false);
      if (line.value("event", "") == "kb:state-changed" && line["payload"]["port"].is_number()) break;
    }
  }
  ~Setup() {
    ::close(to_shell);
    while (!read_line().empty()) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    srv.stop();
    thread.join();
    fs::remove_all(home);
  }
  std::string read_line() {
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_shell, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string home;
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  pid_t pid = -1;
  int to_shell = -1, from_shell = -1;
  std::string buf;
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_SearchThroughHeadlessShell(benchmark::State& state) {
  Setup& s = setup();
  long id = 0;
  for (auto _ : state) {
    std::string line = R"({"id":)" + std::to_string(++id) +
                       R"(,"cmd":"kb_search","args":{"kbId":"kb_1","payload":{"query":"q","top_k":10}}})" "\n";
    if (::write(s.to_shell, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    for (;;) {
      std::string out = s.read_line();
      if (out.empty()) std::abort();
      if (out.starts_with(R"({"id":)" + std::to_string(id) + ",")) break;
    }
  }
}

void BM_SearchDirectlyWithLibcurl(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    velmora::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/knowledge-bases/kb_1/search";
    req.headers = {{"Authorization", "tok"}, {"Content-Type", "application/json"}};
    req.body = R"({"query":"q","top_k":10})";
    auto res = velmora::http_request(req);
    if (!res) std::abort();
    benchmark::DoNotOptimize(res->body);
  }
}

BENCHMARK(BM_SearchThroughHeadlessShell)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchDirectlyWithLibcurl)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
