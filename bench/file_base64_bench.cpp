// Peak memory of `velmora --headless` answering read_file_base64, beside the
// size of the file and of its answer: a fresh shell per file size, its
// high-water mark (VmHWM) read before the call and after the answer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_home.hpp"
#include "support/child.hpp"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// VmHWM of `pid` in bytes; 0 when it cannot be read.
double peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

void BM_ReadFileBase64PeakRss(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  BenchHome home;
  // A shell of its own: runtime and data folders inside the home.
  std::filesystem::create_directories(home.path + "/.run");
  std::filesystem::permissions(home.path + "/.run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (home.path + "/.run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path + "/.config").c_str(), 1);
  const std::string file = home.path + "/big.png";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (std::size_t done = 0; done < size; done += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  double before = 0, after = 0, answer = 0;
  for (auto _ : state) {
    velmora::test::Child shell(std::string(VELMORA_BIN_DIR) + "/velmora", {"--headless"}, true);
    // The first event means the set-up is done.
    if (!shell.read_line(std::chrono::seconds(30))) {
      state.SkipWithError("the shell did not start");
      return;
    }
    before = peak_rss(shell.pid());
    nlohmann::json call = {{"id", 1}, {"cmd", "read_file_base64"}, {"args", {{"path", file}}}};
    shell.write_input(call.dump() + "\n");
    for (;;) {
      auto line = shell.read_line(std::chrono::seconds(120));
      if (!line) {
        state.SkipWithError("no answer");
        return;
      }
      if (line->rfind("{\"id\":1,", 0) == 0) {
        answer = static_cast<double>(line->size());
        break;
      }
    }
    after = peak_rss(shell.pid());
    shell.close_input();
    shell.read_rest();
    shell.wait();
  }
  state.counters["file_MiB"] = static_cast<double>(size) / kMiB;
  state.counters["answer_MiB"] = answer / kMiB;
  state.counters["peak_before_MiB"] = before / kMiB;
  state.counters["peak_after_MiB"] = after / kMiB;
  // About 2.33 when the file and its Base64 text are the only copies.
  state.counters["growth_per_file_byte"] = (after - before) / static_cast<double>(size);
}
BENCHMARK(BM_ReadFileBase64PeakRss)->Arg(16)->Arg(64)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
