// User commands through the dispatcher against the backend stand-in, each
// beside the bare request of the same path to the same stand-in in the same
// run: the dashboard beside a bare get_json, and update_profile with a 5 MiB
// avatar beside a bare multipart POST of the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app/dispatcher.hpp"
#include "shell/platform/headless.hpp"
#include "shell/sidecars/client.hpp"
#include "velmora/common/line_reader.hpp"
#include "velmora/common/process.hpp"

using Json = nlohmann::json;
using namespace velmora;
using namespace velmora::shell;

namespace {

struct Fixture {
  std::string dir;
  std::optional<Process> backend;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  platform::HeadlessApp app;
  std::thread loop;
  std::string avatar;
  std::string avatar_bytes;
  DaemonClient client;

  Fixture() {
    char tmpl[] = "/tmp/velmora-user-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    SpawnOptions opts;
    opts.program = std::string(VELMORA_BIN_DIR) + "/fake_backend";
    opts.env_add = {{"FAKE_BACKEND_SCRIPT", R"({"token":"bench","user_state":{}})"}, {"HOME", dir}};
    opts.pipe_stderr = false;
    auto p = Process::spawn(opts);
    if (!p) throw std::runtime_error("spawn fake_backend: " + p.error().message);
    backend.emplace(std::move(*p));
    LineReader lines(std::move(*backend->take_stdout()));
    auto line = lines.next();
    Json report = Json::parse(line && *line ? **line : "{}", nullptr, false);
    std::uint16_t port = static_cast<std::uint16_t>(report.value("port", 0));
    // No supervision runs here, so the port and the token that it would fill in are set by hand.
    // The token must equal the one in the script above.
    state->backend.with([&](BackendInfo& b) {
      b.port = port;
      b.auth = "bench";
    });
    client = new_daemon_client(port, "bench");
    app.manage(state);
    app.set_invoke_handler([this](platform::Invocation& inv) { return invoke_dispatch(app, inv); });
    loop = std::thread([this] { app.run(nullptr); });
    // A PNG signature followed by 5 MiB - 8 bytes of filler.
    avatar = dir + "/avatar.png";
    avatar_bytes = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(5'242'880 - 8, 'x');
    std::ofstream(avatar, std::ios::binary) << avatar_bytes;
    // Goes through invoke_and_wait, so it has to come after the handler is set and the loop thread
    // is running.
    call("verify_code", {{"code", "bench"}});
  }
  // The loop is ended and joined first, so that no command is still using the backend when it is
  // terminated. The error code overload keeps a failed removal from throwing out of the
  // destructor.
  ~Fixture() {
    app.exit(0);
    loop.join();
    (void)backend->terminate();
    (void)backend->wait_for(std::chrono::seconds(5));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool call(const std::string& cmd, Json args) {
    platform::InvokePayload p;
    p.json = std::move(args);
    return app.invoke_and_wait(cmd, std::move(p)).first;
  }
};

// Built at the first call and kept until the program exits. The library calls a benchmark function
// several times while it looks for an iteration count; the static keeps that from spawning a
// backend each time.
Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_GetDashboardCommand(benchmark::State& s) {
  for (auto _ : s)
    if (!fx().call("get_dashboard", Json::object())) s.SkipWithError("get_dashboard failed");
}

void BM_BareGetJsonDashboard(benchmark::State& s) {
  for (auto _ : s) {
    auto r = get_json(fx().client, "/home/dashboard");
    if (!r) s.SkipWithError("get failed");
    benchmark::DoNotOptimize(r);
  }
}

// The command is given only the path of the avatar, while the bare post below has the bytes in
// memory already.
void BM_UpdateProfileFiveMiB(benchmark::State& s) {
  for (auto _ : s)
    if (!fx().call("update_profile", {{"avatar", fx().avatar}})) s.SkipWithError("update_profile failed");
  s.SetBytesProcessed(s.iterations() * 5'242'880);
}

void BM_BareMultipartFiveMiB(benchmark::State& s) {
  for (auto _ : s) {
    auto r = post_multipart<Json>(fx().client, "/user/avatar",
                                  {MultipartPart{"file", fx().avatar_bytes, "avatar.png", ""}});
    if (!r) s.SkipWithError("post failed");
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(s.iterations() * 5'242'880);
}

// Real time, because the work happens on the loop thread and in another process, which the CPU
// time of the calling thread would leave out.
BENCHMARK(BM_GetDashboardCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareGetJsonDashboard)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UpdateProfileFiveMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareMultipartFiveMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
