#pragma once
// A benchmark program's main that also prints, after the usual table, the
// ratio of each named pair of benchmarks: the median real time of the first
// over that of the second (each benchmark's median over its repetitions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora_bench {

// The middle sample (0 for none).
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pair {
  std::string over;   // the measured side
  std::string under;  // its floor
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = ns(r);
      } else {
        samples_[name].push_back(ns(r));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print(const std::vector<Pair>& pairs) {
    for (const auto& p : pairs) {
      double a = median_of(p.over), b = median_of(p.under);
      if (a <= 0 || b <= 0) continue;
      std::printf("ratio %s / %s: %.2f (median %.3f ms vs %.3f ms)\n", p.over.c_str(), p.under.c_str(), a / b, a / 1e6,
                  b / 1e6);
    }
  }

 private:
  static double ns(const Run& r) {
    return r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
           benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
  double median_of(const std::string& name) {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = samples_.find(name);
    return it == samples_.end() ? 0 : median(it->second);
  }
  std::map<std::string, double> medians_;
  std::map<std::string, std::vector<double>> samples_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<Pair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print(pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velmora_bench
