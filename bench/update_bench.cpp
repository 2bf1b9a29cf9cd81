// Downloads from the release stand-in on loopback: download_with_progress of
// a 256 MiB file beside Debian's curl -o of the same file (same server, same
// directory, both synced to disk), and install_pandoc of Debian's pandoc
// (signature checked) beside a bare download of the same bytes with the
// common wrapper, with the resident memory the installation adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/release_server.hpp"
#include "shell/app/dispatcher.hpp"
#include "shell/lib/outside_addresses.hpp"
#include "shell/media/pandoc.hpp"
#include "shell/platform/headless.hpp"
#include "shell/sidecars/process.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "shell/sidecars/update/download.hpp"
#include "shell/sidecars/update/install.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/digest.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/process.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::shell;

namespace {

// A temporary HOME for one benchmark. Declare it before everything else in the function: paths
// looked up through HOME then fall inside it, and since locals are destroyed in reverse order, the
// directory is removed only after the server and the app are gone.
struct Home {
  Home() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("HOME", path.c_str(), 1);
  }
  ~Home() { fs::remove_all(path); }
  std::string path;
};

// The backend stand-in as the installed copy; its path.
std::string install_backend_stand_in() {
  std::string program = *sidecar_file_name(kBackend);
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file(std::string(VELMORA_BIN_DIR) + "/fake_backend", program);
  ::chmod(program.c_str(), 0755);
  (void)record_installed_version("velmora_server", "v2.3.11");
  return program;
}

// The whole file as bytes. A file that cannot be opened gives an empty string and no error.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The current resident memory in kB. After the six characters of "VmRSS:" stol skips the blanks
// and stops before the unit, so "VmRSS:   20480 kB" gives 20480. Without such a line the result is
// 0.
long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Download256MiB(benchmark::State& st) {
  Home home;
  test::ReleaseServer server;
  // 256u << 20 is 268,435,456 bytes, held in memory by this same process, so reading the source
  // file from disk is no part of either download.
  server.put("/big", test::ReleaseFile(std::string(256u << 20, 'z'), 200, true, 1 << 20));
  platform::HeadlessApp app;
  CancellationToken cancel;
  double ours = 0, curl = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = download_with_progress(app, "big", server.url("/big"), home.path + "/ours", std::nullopt, cancel,
                                    "sidecar-update-progress");
    if (!r) st.SkipWithError(r.error().message_text().c_str());
    ours += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    // The && makes the exit status cover both the download and the sync. The time of this side
    // also includes starting a shell and the two programs.
    std::string cmd = "curl -s -o '" + home.path + "/theirs' " + server.url("/big") + " && sync '" + home.path +
                      "/theirs'";
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("curl failed");
    curl += seconds_since(t0);
    // Removed after both timings, so that each round creates its files anew and neither side
    // overwrites an old one.
    fs::remove(home.path + "/ours");
    fs::remove(home.path + "/theirs");
  }
  // Each round moves 256 MiB, so three rounds in 1.5 s in total give 256 * 3 / 1.5 = 512 MiB/s.
  // The ratio divides curl's time by ours: above 1 means that download_with_progress was the
  // faster one.
  st.counters["ours_MiB_s"] = 256.0 * st.iterations() / ours;
  st.counters["curl_MiB_s"] = 256.0 * st.iterations() / curl;
  st.counters["ratio_of_curl"] = curl / ours;
}
BENCHMARK(BM_Download256MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_InstallPandoc(benchmark::State& st) {
  Home home;
  std::string keys = home.path + "/keys";
  fs::create_directories(keys);
  // Makes a throwaway key pair without a password (-W), so nothing prompts, and signs the system's
  // pandoc with it. The public half is handed to the app below through OutsideAddresses, which is
  // what lets the signature check pass against this server.
  if (std::system(("cd '" + keys + "' && minisign -G -W -p pub -s sec >/dev/null 2>&1 && minisign -S -s sec -m " +
                   "/usr/bin/pandoc -x '" + keys + "/sig' >/dev/null 2>&1")
                      .c_str()) != 0) {
    st.SkipWithError("minisign failed");
    return;
  }
  test::ReleaseServer server;
  std::string path = "/pandoc/pandoc-" + std::string(kTargetTriple);
  server.put(path, test::ReleaseFile(slurp("/usr/bin/pandoc"), 200, true, 1 << 20));
  // The signature is served base64-encoded beside the binary, under the same path with ".sig"
  // added.
  server.put(path + ".sig", base64_encode(slurp(keys + "/sig")));
  platform::HeadlessApp app;
  auto state = std::make_shared<AppState>();
  app.manage(state);
  app.manage(std::make_shared<OutsideAddresses>(
      OutsideAddresses{server.origin(), base64_encode(slurp(keys + "/pub")), "", ""}));
  double install = 0, bare = 0;
  long grew = 0;
  for (auto _ : st) {
    // Read before the clock starts, so that parsing /proc is not counted as installation time.
    long before = rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    auto r = install_pandoc(app, *state);
    if (!r) st.SkipWithError(r.error().message_text().c_str());
    install += seconds_since(t0);
    // Keeps the largest growth of the rounds, not the mean. Memory that the first round leaves
    // resident is already in the "before" of the next one, so later rounds may show less growth.
    grew = std::max(grew, rss_kb() - before);

    t0 = std::chrono::steady_clock::now();
    int fd = ::open((home.path + "/bare").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    HttpRequest req;
    req.url = server.url(path);
    // Each chunk goes straight to the file, so the bare side does not collect the body in memory.
    // A short or failed write returns false.
    req.on_body = [fd](std::string_view c) {
      return ::write(fd, c.data(), c.size()) == static_cast<ssize_t>(c.size());
    };
    auto b = http_request(req);
    ::fsync(fd);
    ::close(fd);
    if (!b) st.SkipWithError(b.error().message.c_str());
    bare += seconds_since(t0);
    fs::remove(home.path + "/bare");
    fs::remove(*installed_pandoc_path());  // both runs write a new file
  }
  // The totals are in seconds, so these are means per round. ratio_to_bare is the cost of
  // installing over merely fetching: 0.6 s against 0.5 s gives 1.2.
  st.counters["install_s"] = install / st.iterations();
  st.counters["bare_s"] = bare / st.iterations();
  st.counters["ratio_to_bare"] = install / bare;
  st.counters["rss_growth_MB"] = static_cast<double>(grew) / 1024.0;
}
BENCHMARK(BM_InstallPandoc)->Iterations(3)->Unit(benchmark::kMillisecond);

// The time the backend is down during an update (its process gone until the
// new build announces itself), beside a bare stop and start-to-report of the
// same program.
void BM_ServiceDowntime(benchmark::State& st) {
  Home home;
  std::string keys = home.path + "/keys";
  fs::create_directories(keys);
  std::string program = install_backend_stand_in();
  platform::HeadlessApp app;
  auto state = std::make_shared<AppState>();
  app.manage(state);
  // app.run occupies its thread until app.exit is called at the end. The thread must be joined
  // before the function returns, as destroying a joinable std::thread ends the program.
  std::thread loop([&] { app.run(nullptr); });
  test::ReleaseServer server;
  if (std::system(("cd '" + keys + "' && minisign -G -W -p pub -s sec >/dev/null 2>&1").c_str()) != 0) {
    st.SkipWithError("minisign failed");
  }
  app.manage(std::make_shared<OutsideAddresses>(
      OutsideAddresses{server.origin(), base64_encode(slurp(keys + "/pub")), "", ""}));
  // True once the backend state holds exactly this version; an unset version never matches.
  auto version_is = [&](const std::string& v) {
    auto got = state->backend.with([](BackendInfo& b) { return b.version; });
    return got && *got == v;
  };
  auto pid = [&] { return state->backend_process.with([](auto& p) { return p ? p->process.pid() : -1; }); };
  auto wait = [](const std::function<bool()>& c) {
    while (!c()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  start_backend(app, program);
  // The first backend must have announced itself before the rounds start, since each round takes
  // the pid of the running process as the one to be replaced.
  wait([&] { return version_is("v2.3.11"); });
  double update_down = 0, bare_down = 0;
  int n = 0;
  for (auto _ : st) {
    // A new version each round (2.4.1, 2.4.2 and so on), so that version_is cannot be satisfied by
    // what the previous round left in the state.
    std::string version = "2.4." + std::to_string(++n);
    std::string build =
        "#!/bin/sh\nexport FAKE_BACKEND_SCRIPT='{\"steps\":[{\"report\":{\"login\":false,"
        "\"auth\":\"$auth\",\"port\":\"$port\",\"version\":\"" +
        version + "\"}}]}'\nexec '" + std::string(VELMORA_BIN_DIR) + "/fake_backend'\n";
    // The version is part of the script, so its bytes change each round, and with them the
    // signature and the hash in the manifest. The file must be written and signed before the
    // manifest is put together. The temporary stream closes, and so flushes, at the end of this
    // statement.
    std::ofstream(keys + "/build", std::ios::binary) << build;
    (void)std::system(("cd '" + keys + "' && minisign -S -s sec -m build -x build.sig >/dev/null 2>&1").c_str());
    server.put("/files/b", build);
    std::string manifest = "{\"name\":\"velmora_server\",\"version\":\"" + version + "\",\"targets\":{\"" +
                           std::string(kTargetTriple) + "\":{\"url\":\"" + server.url("/files/b") + "\",\"sha256\":\"" +
                           sha256_hex(build) + "\",\"signature\":\"" + base64_encode(slurp(keys + "/build.sig")) +
                           "\"}}}";
    server.put("/backend/latest/velmora_server.manifest.json", manifest);
    // Taken before the installation, which replaces the process.
    pid_t old = pid();
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point down{}, up{};
    // Watches from outside while the installation runs on this thread. A time point still at its
    // default value means "not seen yet", so down is set once, and up is looked for only after
    // down.
    std::thread watch([&] {
      while (!done) {
        // Signal 0 sends nothing and only asks whether the pid exists. An ended child that has not
        // been waited for still exists, so the downtime starts when the old process has been
        // reaped.
        if (down == std::chrono::steady_clock::time_point{} && ::kill(old, 0) != 0)
          down = std::chrono::steady_clock::now();
        if (down != std::chrono::steady_clock::time_point{} && version_is(version)) {
          up = std::chrono::steady_clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    CancellationToken cancel;
    auto r = install_sidecar_component(app, *state, cancel, kBackend);
    // Lets the watcher leave its loop even if it never saw the new version. The join has to come
    // before down and up are read, as they are plain variables written by that thread.
    done = true;
    watch.join();
    if (!r) st.SkipWithError(r.error().message_text().c_str());
    update_down += std::chrono::duration<double>(up - down).count();

    // The bare figure starts before the stop call and so includes the time the process takes to
    // end.
    auto t0 = std::chrono::steady_clock::now();
    stop_backend_process(*state);
    // The restarted program announces the same version as the one just stopped. Without this reset
    // the wait below could return at once on the old value.
    state->backend.with([](BackendInfo& b) { b.version.reset(); });
    (void)restart_sidecars(app, kBackend);
    wait([&] { return version_is(version); });
    bare_down += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  st.counters["update_down_ms"] = 1000 * update_down / st.iterations();
  st.counters["bare_down_ms"] = 1000 * bare_down / st.iterations();
  st.counters["ratio"] = update_down / bare_down;
  stop_backend_process(*state);
  app.exit(0);
  loop.join();
}
BENCHMARK(BM_ServiceDowntime)->Iterations(5)->Unit(benchmark::kMillisecond);

// pandoc_input of reference.docx through the shell and the backend stand-in
// (which runs the installed copy), beside running that copy directly.
void BM_PandocInputThroughTheShell(benchmark::State& st) {
  Home home;
  // Its path is passed to start_backend below. The call also records a version for the copy, as an
  // installation would.
  std::string program = install_backend_stand_in();
  fs::copy_file("/usr/bin/pandoc", *installed_pandoc_path());
  std::string doc = home.path + "/ref.docx";
  if (std::system(("pandoc --print-default-data-file reference.docx > '" + doc + "'").c_str()) != 0)
    st.SkipWithError("no reference.docx");
  platform::HeadlessApp app;
  auto state = std::make_shared<AppState>();
  app.manage(state);
  // Set before the loop thread starts, so that the handler is in place when the first command
  // arrives.
  app.set_invoke_handler([&](platform::Invocation& inv) { return invoke_dispatch(app, inv); });
  std::thread loop([&] { app.run(nullptr); });
  start_backend(app, program);
  while (!state->backend.get().auth) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double shell = 0, direct = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    platform::InvokePayload p;
    p.json = {{"filePath", doc}};
    // The direct run below converts the same document, so the difference is the way through the
    // dispatcher and the backend.
    auto [ok, text] = app.invoke_and_wait("pandoc_input", std::move(p));
    if (!ok) st.SkipWithError(text.c_str());
    shell += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    SpawnOptions o;
    o.program = *installed_pandoc_path();
    o.args = {doc, "-t", "markdown"};
    o.pipe_stderr = false;
    auto proc = Process::spawn(o);
    auto out = proc->take_stdout();
    char buf[65536];
    // Reads to the end of the output before waiting. A child whose pipe is full blocks in write,
    // so waiting first could hang on a large document. The text itself is dropped.
    while (::read(out->get(), buf, sizeof buf) > 0) {
    }
    (void)proc->wait();
    direct += seconds_since(t0);
  }
  st.counters["shell_ms"] = 1000 * shell / st.iterations();
  st.counters["direct_ms"] = 1000 * direct / st.iterations();
  st.counters["ratio"] = shell / direct;
  // The backend is stopped while the loop still runs; then the loop is told to leave and joined.
  stop_backend_process(*state);
  app.exit(0);
  loop.join();
}
BENCHMARK(BM_PandocInputThroughTheShell)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
