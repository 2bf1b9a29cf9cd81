// get_accounts of 1,000 accounts through the dispatcher beside a bare GET of
// the same answer with the HTTP wrapper, and beside it a command refused at
// its arguments (the cost of the dispatcher and the headless invocation
// alone); create_fingerprint_template over
// 1,000 stored templates beside write_file_atomic of the same bytes.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app/dispatcher.hpp"
#include "shell/lib/fingerprint_store.hpp"
#include "shell/models/account.hpp"
#include "shell/platform/headless.hpp"
#include "shell/sidecars/client.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/http_client.hpp"

#include "ratios.hpp"

using Json = nlohmann::json;
using namespace velmora;
using namespace velmora::shell;

namespace {

// Each item differs by its index, so the text does not repeat exactly: i = 8 gives id 9, login
// true and proxy_id "1" (8 % 7).
std::string accounts_answer(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", i + 1},
                    {"name", "账号 " + std::to_string(i)},
                    {"login", i % 2 == 0},
                    {"platform_id", 3},
                    {"flags", {{"ua", "Mozilla/5.0"}, {"n", i}}},
                    {"proxy_id", std::to_string(i % 7)},
                    {"platform", {{"id", 3}, {"name", "平台"}, {"icon", "p.png"}, {"plat_type", "video"}}},
                    {"categories", {{{"id", 1}, {"name", "分组"}}}}});
  // dump() leaves the Chinese names as raw UTF-8 and throws on malformed bytes, so the returned
  // text is well-formed, which the benchmarks below that claim WellFormedUtf8 rely on.
  return Json{{"code", 200}, {"msg", "ok"}, {"data", list}}.dump();
}

// The server's handler and both threads hold this object's address, so it must stay in place, and
// the destructor must join the threads before the members go.
struct Fixture {
  std::string home;
  httplib::Server backend;
  std::thread server_thread;
  int port = 0;
  std::string answer = accounts_answer(1000);
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  platform::HeadlessApp app;
  std::thread loop;

  Fixture() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-accounts-bench-XXXXXX";
    home = mkdtemp(tmpl);
    // The environment is changed before this object starts its threads, because setenv must not
    // run beside a getenv in another thread.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    // The answer is serialized once, with the members, so a request pays for sending it but not
    // for building it.
    backend.Get("/account/list", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json; charset=utf-8");
    });

    // Binding here, before the thread starts, makes the system's choice of port known to this
    // thread; listen_after_bind then blocks in its own thread until stop().
    port = backend.bind_to_any_port("127.0.0.1");
    server_thread = std::thread([this] { backend.listen_after_bind(); });
    while (!backend.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The commands find the server through this state; the token is the one bare_get sends, so
    // both sides make a like request.
    state->backend.with([&](BackendInfo& b) {
      b.port = static_cast<std::uint16_t>(port);
      b.auth = "bench";
    });
    // State and handler are in place before the loop starts, so the first command finds both.
    app.manage(state);
    app.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app, inv); });
    loop = std::thread([this] { app.run(nullptr); });
  }
  // The command loop ends first, while the server it calls still answers. Both threads must be
  // joined, since destroying a joinable std::thread terminates the program.
  ~Fixture() {
    app.exit(0);
    loop.join();
    backend.stop();
    server_thread.join();
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing out of the destructor.
    std::filesystem::remove_all(home, ec);
  }
  // Blocks until the command is answered and keeps only the success flag; the reply or error text
  // is dropped.
  bool call(const std::string& cmd, Json args) {
    platform::InvokePayload p;
    p.json = std::move(args);
    return app.invoke_and_wait(cmd, std::move(p)).first;
  }
};

// Built at the first call and shared from then on, so a run filtered to the pure text benchmarks
// starts no server or loop. Its destructor runs at program exit.
Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_GetAccounts1000(benchmark::State& s) {
  for (auto _ : s)
    if (!fx().call("get_accounts", Json::object())) s.SkipWithError("get_accounts failed");
}

void bare_get(benchmark::State& s, const char* path) {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(fx().port) + path;
  req.headers = {{"Authorization", "bench"}};
  for (auto _ : s) {
    auto r = http_request(req);
    if (!r) s.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_BareGetAccounts1000(benchmark::State& s) { bare_get(s, "/account/list"); }

// A command refused at its arguments: the dispatcher, the hand-offs to the
// task pool and back, and the argument reading, without a request.
void BM_RefusedCommand(benchmark::State& s) {
  // The test is the reverse of the other benchmarks: a refusal comes back as false, so true is the
  // failure.
  for (auto _ : s)
    if (fx().call("delete_account", {{"aid", -1}})) s.SkipWithError("delete_account was not refused");
}

// The reply written from the answer text alone, beside the strict reader
// stepping over the same text: what writing the items adds to reading.
void BM_WriteAccountsReply1000(benchmark::State& s) {
  std::string text = accounts_answer(1000);
  std::string reply;
  for (auto _ : s) {
    // The default writer is given no promise about the text's encoding, unlike the one-thread
    // benchmark below.
    if (!detail::write_list_in_one_pass(text, reply, AccountItemWriter{})) s.SkipWithError("declined");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_SkipAccountsAnswer1000(benchmark::State& s) {
  std::string text = accounts_answer(1000);
  for (auto _ : s) {
    // Reading uses up the reader, so each iteration needs a new one; a single skip_value covers
    // the whole text because its outermost value is one object.
    json::TextReader r(text);
    if (!r.skip_value()) s.SkipWithError("not read");
  }
}

// The reply of a text known to be well-formed UTF-8 (as the command's is)
// written in pieces on several threads, beside the same on one thread.
void BM_WriteAccountsReplyInPieces1000(benchmark::State& s) {
  std::string text = accounts_answer(1000);
  std::string reply;
  for (auto _ : s) {
    if (!account_list_reply_in_pieces(text, reply, true)) s.SkipWithError("declined");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_WriteAccountsReplyOneThread1000(benchmark::State& s) {
  std::string text = accounts_answer(1000);
  std::string reply;
  for (auto _ : s) {
    // Makes the same UTF-8 promise as the version in pieces, so that the pair differs in how the
    // work is split and not in checking.
    if (!detail::write_list_in_one_pass(text, reply, AccountItemWriter{AccountItemWriter::Text::WellFormedUtf8}))
      s.SkipWithError("declined");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_CreateTemplateOver1000(benchmark::State& s) {
  std::vector<FingerprintTemplate> list(1000);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].id = "id-" + std::to_string(i);
    list[i].name = "模板 " + std::to_string(i);
    list[i].created_at = "1700000000000";
    list[i].custom_args = {{"--lang", "zh-CN"}};
  }
  if (!save_fingerprint_templates(fx().app, list)) s.SkipWithError("seed failed");
  for (auto _ : s) {
    // Each create adds to the store, so it is put back to the 1,000 templates off the clock;
    // otherwise later iterations would work on an ever longer list.
    s.PauseTiming();
    (void)save_fingerprint_templates(fx().app, list);
    s.ResumeTiming();
    if (!fx().call("create_fingerprint_template", {{"name", "新模板"}})) s.SkipWithError("create failed");
  }
}

// Reads the store file that BM_CreateTemplateOver1000 leaves behind, so it depends on that
// benchmark having run earlier in the same process.
void BM_WriteFileAtomic1000Templates(benchmark::State& s) {
  std::string path = fx().app.app_data_dir() + "/fingerprint-templates.json";
  auto bytes = read_file(path);
  // An error raised before the loop makes the loop run zero times, so *bytes is not touched when
  // the file is missing.
  if (!bytes) s.SkipWithError("no store file");
  std::string copy = fx().home + "/copy.json";
  for (auto _ : s)
    if (!write_file_atomic(copy, *bytes)) s.SkipWithError("write failed");
}

// Real time is used because the work happens on other threads, which the CPU time of the calling
// thread would miss.
BENCHMARK(BM_GetAccounts1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareGetAccounts1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RefusedCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteAccountsReply1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SkipAccountsAnswer1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteAccountsReplyInPieces1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteAccountsReplyOneThread1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
// Has to stay registered ahead of the next line: benchmarks run in registration order, and that
// one needs this one's file.
BENCHMARK(BM_CreateTemplateOver1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileAtomic1000Templates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The pairs are matched by name as plain strings, so renaming a benchmark means changing it here
  // too; the compiler will not notice. The two template benchmarks are not paired.
  return velmora_bench::run_with_ratios(argc, argv,
                                        {{"BM_GetAccounts1000", "BM_BareGetAccounts1000"},
                                         {"BM_RefusedCommand", "BM_BareGetAccounts1000"},
                                         {"BM_WriteAccountsReply1000", "BM_SkipAccountsAnswer1000"},
                                         {"BM_WriteAccountsReplyInPieces1000", "BM_WriteAccountsReplyOneThread1000"}});
}
