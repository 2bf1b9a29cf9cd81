// The strict record reader on real records (accounts, publish detail
// entries) beside nlohmann's DOM parse of the same bytes, the whole road of
// get_accounts from answer text to reply text beside a parse and a dump, and
// the round trip of one invocation through the headless backend.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/lib/dispatcher.hpp"
#include "shell/models/account.hpp"
#include "shell/models/envelope.hpp"
#include "shell/models/publish_record.hpp"
#include "shell/platform/headless.hpp"
#include "tests/support/generated_records.hpp"

#include "ratios.hpp"

namespace {

using namespace velmora::shell;

const std::string& accounts_answer() {
  static const std::string text = velmora::test::generated_accounts(10000).text;
  return text;
}
const std::string& record_infos_answer() {
  static const std::string text = velmora::test::generated_record_infos(10000).text;
  return text;
}

template <class T>
void strict_read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto env = parse_daemon_response<T>(text);
    if (!env) {
      state.SkipWithError(env.error().c_str());
      break;
    }
    auto data = into_result(std::move(*env));
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictAccounts(benchmark::State& state) { strict_read<std::vector<AccountRaw>>(state, accounts_answer()); }
void BM_NlohmannAccounts(benchmark::State& state) { nlohmann_parse(state, accounts_answer()); }
void BM_StrictRecordInfos(benchmark::State& state) {
  strict_read<std::vector<RecordInfo>>(state, record_infos_answer());
}
void BM_NlohmannRecordInfos(benchmark::State& state) { nlohmann_parse(state, record_infos_answer()); }
BENCHMARK(BM_StrictAccounts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannAccounts)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrictRecordInfos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannRecordInfos)->Unit(benchmark::kMillisecond);

// get_accounts without the network: the answer text read, the accounts
// converted into items and the reply written.
void BM_GetAccountsAnswerToReply(benchmark::State& state) {
  const std::string& text = accounts_answer();
  for (auto _ : state) {
    auto env = parse_daemon_response<std::vector<AccountRaw>>(text);
    if (!env) {
      state.SkipWithError(env.error().c_str());
      break;
    }
    auto data = into_result(std::move(*env));
    std::string reply = json::to_json_text(account_items_from_raw(std::move(*data)));
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GetAccountsAnswerToReply)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& text = accounts_answer();
  for (auto _ : state) {
    std::string reply = nlohmann::json::parse(text)["data"].dump();
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);

// One invocation delivered by the headless backend to a body that answers
// at once, and the answer back; the counter is the median round trip.
void BM_DispatchRoundTrip(benchmark::State& state) {
  platform::HeadlessApp app;
  app.manage(std::make_shared<AppState>());
  app.set_invoke_handler([&app](platform::Invocation& inv) { return invoke_dispatch(app, inv); });
  std::thread loop([&] { app.run(nullptr); });
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = app.invoke_and_wait("get_dashboard", platform::InvokePayload{});
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  app.exit(0);
  loop.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["median_us"] = us[us.size() / 2];
}
BENCHMARK(BM_DispatchRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Above 1: the strict reader is that many times as fast as the DOM parse.
  return velmora_bench::run_with_ratios(
      argc, argv, {{"BM_NlohmannAccounts", "BM_StrictAccounts"}, {"BM_NlohmannRecordInfos", "BM_StrictRecordInfos"}});
}
