// kb_search through `velmora --headless` (a JSON line in, its answer line
// out) beside the same POST made directly with the HTTP wrapper (which, as
// the shell's does, keeps its connection to the loopback service), in the
// same run, against the real velmora_kb started by the
// shell, holding 10,000 chunks embedded by the offline mock provider.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/sidecars/sidecars.hpp"
#include "velmora/common/http_client.hpp"

#include "ratios.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kArticles = 100;
constexpr int kChunksPerArticle = 100;
constexpr int kWarmUp = 50;
// The body both sides send: the shell writes the command's payload back as
// this text.
constexpr const char* kSearchBody = R"({"query":"近邻搜索","top_k":10})";

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    auto target = *velmora::shell::sidecar_file_name(velmora::shell::kBackend);
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(std::string(VELMORA_BIN_DIR) + "/fake_backend", target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    (void)velmora::shell::record_installed_version("velmora_server", "v99.0.0");
    fs::permissions(home + "/.Velmora", fs::perms::owner_all);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();  // the shell holds no end of its own
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (home + "/shell.log").c_str(), O_WRONLY | O_CREAT, 0600);
    std::string prog = std::string(VELMORA_BIN_DIR) + "/velmora";
    char* argv[] = {prog.data(), const_cast<char*>("--headless"), nullptr};
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
    ::close(in[0]);
    ::close(out[1]);
    to_shell = in[1];
    from_shell = out[0];
    while (true) {
      std::string text = read_line();
      if (text.empty()) {
        std::fprintf(stderr, "kb_search_bench: the shell ended before velmora_kb was ready\n");
        std::abort();
      }
      json line = json::parse(text, nullptr, false);
      if (line.value("event", "") == "kb:state-changed" && line["payload"]["port"].is_number()) {
        port = line["payload"]["port"];
        break;
      }
    }
    {
      // The service keeps or replaces what was seeded; its file says which.
      std::ifstream in(home + "/.Velmora/kb.json");
      json runtime = json::parse(in, nullptr, false);
      if (runtime.is_object()) token = runtime.value("auth", token);
    }
    if (call("POST", "/api/v1/config/master-key", R"({"key":"bench-master-key"})").empty()) {
      std::fprintf(stderr, "kb_search_bench: velmora_kb on port %d does not answer\n", port);
      std::abort();
    }
    call("POST", "/api/v1/config/llm", R"({"provider":"mock","model":"m","embed_model":"e"})");
    kb = json::parse(call("POST", "/api/v1/knowledge-bases", R"({"name":"bench"})"))["data"]["id"];
    // Paragraphs of one chunk each: 100 articles of 100 chunks.
    for (int a = 0; a < kArticles; ++a) {
      std::string content;
      for (int c = 0; c < kChunksPerArticle; ++c)
        content += "第 " + std::to_string(a) + " 篇第 " + std::to_string(c) + " 段，关于向量检索与近邻搜索的说明。\n\n";
      json body = {{"title", "a" + std::to_string(a)},
                   {"content", content},
                   {"content_type", "text"},
                   {"chunk_size", 40},
                   {"chunk_overlap", 0}};
      call("POST", "/api/v1/knowledge-bases/" + kb + "/articles", body.dump());
    }
    json stats = json::parse(call("GET", "/api/v1/system/index-stats", ""), nullptr, false);
    chunks = stats["data"].value("total_chunks", 0);
    // Both paths make their first requests before either is measured, so
    // that neither pays for the first connection, the first threads or the
    // service's first reads of the index.
    for (int i = 0; i < kWarmUp; ++i) {
      ask("kb_search", search_args());
      call("POST", search_path(), kSearchBody);
    }
  }
  std::string search_path() const { return "/api/v1/knowledge-bases/" + kb + "/search"; }
  std::string search_args() const { return R"({"kbId":")" + kb + R"(","payload":)" + std::string(kSearchBody) + "}"; }
  std::string call(const std::string& method, const std::string& path, const std::string& body) {
    velmora::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
    req.body = body;
    auto res = velmora::http_request(req);
    return res ? res->body : std::string();
  }
  ~Setup() {
    ::close(to_shell);
    while (!read_line().empty()) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!std::getenv("KEEP_HOME")) fs::remove_all(home);
  }
  // Writes one input line with the next id and reads lines up to its answer.
  void ask(const std::string& cmd, const std::string& args) {
    std::string id = std::to_string(++last_id);
    std::string line = R"({"id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
    if (::write(to_shell, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    std::string head = R"({"id":)" + id + ",";
    for (;;) {
      std::string out = read_line();
      if (out.empty()) std::abort();
      if (out.starts_with(head)) return;
    }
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
  std::string token;
  std::string kb;
  int chunks = 0;
  int port = 0;
  pid_t pid = -1;
  int to_shell = -1, from_shell = -1;
  std::string buf;
  long last_id = 0;
};

// Made by the first benchmark that needs it; main ends it, so that the shell
// and its services go when the program does.
Setup*& setup_slot() {
  static Setup* s = nullptr;
  return s;
}
Setup& setup() {
  if (!setup_slot()) setup_slot() = new Setup();
  return *setup_slot();
}

void BM_SearchThroughHeadlessShell(benchmark::State& state) {
  Setup& s = setup();
  const std::string args = s.search_args();
  for (auto _ : state) s.ask("kb_search", args);
}

// The headless path alone: a command that answers from the shell's state.
void BM_ConnectionInfoThroughHeadlessShell(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) s.ask("kb_get_connection", "{}");
}

void BM_SearchDirectlyWithLibcurl(benchmark::State& state) {
  Setup& s = setup();
  state.counters["chunks"] = s.chunks;
  for (auto _ : state) {
    velmora::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(s.port) + s.search_path();
    req.headers = {{"Authorization", s.token}, {"Content-Type", "application/json"}};
    req.body = kSearchBody;
    auto res = velmora::http_request(req);
    if (!res) std::abort();
    benchmark::DoNotOptimize(res->body);
  }
}

BENCHMARK(BM_SearchThroughHeadlessShell)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ConnectionInfoThroughHeadlessShell)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchDirectlyWithLibcurl)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the benchmarks run in a shuffled order, so that
  // neither side always runs first (nearer the seeding) or last; a flag
  // given on the command line still decides.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  int rc = velmora_bench::run_with_ratios(n, args.data(),
                                          {{"BM_SearchThroughHeadlessShell", "BM_SearchDirectlyWithLibcurl"}});
  delete setup_slot();
  return rc;
}
