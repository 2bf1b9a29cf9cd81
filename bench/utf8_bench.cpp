// utf8_valid's vector kernel against the scalar check, on 1 MB of JSON with
// Chinese and ASCII text (an article list as the services send it) and on
// 1 MB of ASCII.
#include <benchmark/benchmark.h>

#include <string>

#include "ratios.hpp"
#include "velmora/common/utf8.hpp"

namespace {

using velmora::Utf8Kernel;

constexpr std::size_t kSize = 1 << 20;

// Mixes ASCII with three-byte sequences (the Chinese text and the dash) and one four-byte sequence
// per record, so the check meets changing sequence lengths all the time. Built once, at the first
// call.
const std::string& chinese_json() {
  static const std::string text = [] {
    std::string s = "{\"data\":{\"items\":[";
    // The size ends the loop, not i, so the text runs past kSize by less than one record plus the
    // closing part.
    for (int i = 0; s.size() < kSize; ++i) {
      s += "{\"id\":" + std::to_string(i) +
           ",\"title\":\"\xE7\x9F\xA5\xE8\xAF\x86\xE5\xBA\x93\xE6\x96\x87\xE7\xAB\xA0 " + std::to_string(i) +
           "\",\"summary\":\"\xE8\xBF\x99\xE6\x98\xAF\xE4\xB8\x80\xE7\xAF\x87\xE5\x85\xB3\xE4\xBA\x8E\xE6\x90\x9C"
           "\xE7\xB4\xA2\xE5\x92\x8C\xE5\x90\x91\xE9\x87\x8F\xE7\x9A\x84\xE6\x96\x87\xE7\xAB\xA0\xEF\xBC\x8C"
           "with some English words, \xE2\x80\x94 and \xF0\x9F\x93\x9A.\",\"updated_at\":\"2026-12-27T10:00:00Z\"},";
    }
    // Each record ends in a comma; the empty object takes the place after the last one and keeps
    // the JSON well formed.
    s += "{}]}}";
    return s;
  }();
  return text;
}

const std::string& ascii_json() {
  static const std::string text = [] {
    std::string s = "{\"data\":{\"items\":[";
    for (int i = 0; s.size() < kSize; ++i)
      s += "{\"id\":" + std::to_string(i) + ",\"title\":\"Article " + std::to_string(i) +
           "\",\"summary\":\"A note on search and vectors.\",\"updated_at\":\"2026-12-27T10:00:00Z\"},";
    s += "{}]}}";
    return s;
  }();
  return text;
}

// With dispatch, utf8_valid chooses its kernel itself and the kernel argument serves only the
// support check; otherwise that very kernel is run. An unsupported kernel is reported as skipped
// and never called.
void run(benchmark::State& state, const std::string& text, Utf8Kernel kernel, bool dispatch) {
  if (!velmora::utf8_kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  for (auto _ : state) {
    bool ok = dispatch ? velmora::utf8_valid(text) : velmora::utf8_valid_with(kernel, text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is an argument, so it is built before run starts its timed loop.
void BM_Utf8ChineseValid(benchmark::State& s) { run(s, chinese_json(), velmora::utf8_kernel(), true); }
void BM_Utf8ChineseSsse3(benchmark::State& s) { run(s, chinese_json(), Utf8Kernel::Ssse3, false); }
void BM_Utf8ChineseScalar(benchmark::State& s) { run(s, chinese_json(), Utf8Kernel::Scalar, false); }
void BM_Utf8AsciiValid(benchmark::State& s) { run(s, ascii_json(), velmora::utf8_kernel(), true); }
void BM_Utf8AsciiSsse3(benchmark::State& s) { run(s, ascii_json(), Utf8Kernel::Ssse3, false); }
void BM_Utf8AsciiScalar(benchmark::State& s) { run(s, ascii_json(), Utf8Kernel::Scalar, false); }

#define UTF8_BENCH(f) BENCHMARK(f)->Repetitions(9)->Unit(benchmark::kMicrosecond)
UTF8_BENCH(BM_Utf8ChineseValid);
UTF8_BENCH(BM_Utf8ChineseSsse3);
UTF8_BENCH(BM_Utf8ChineseScalar);
UTF8_BENCH(BM_Utf8AsciiValid);
UTF8_BENCH(BM_Utf8AsciiSsse3);
UTF8_BENCH(BM_Utf8AsciiScalar);

}  // namespace

// Each pair sets a benchmark against the scalar one on the same text. The names are plain strings,
// so renaming a function above means changing them here too.
int main(int argc, char** argv) {
  return velmora_bench::run_with_ratios(argc, argv,
                                        {{"BM_Utf8ChineseValid", "BM_Utf8ChineseScalar"},
                                         {"BM_Utf8ChineseSsse3", "BM_Utf8ChineseScalar"},
                                         {"BM_Utf8AsciiValid", "BM_Utf8AsciiScalar"},
                                         {"BM_Utf8AsciiSsse3", "BM_Utf8AsciiScalar"}});
}
