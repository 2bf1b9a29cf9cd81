// The strict record reader beside nlohmann's DOM parse of the same bytes,
// and the round trip of one invocation through the headless backend.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "shell/lib/dispatcher.hpp"
#include "shell/models/envelope.hpp"
#include "shell/models/record.hpp"
#include "shell/platform/headless.hpp"

namespace {

using namespace velmora::shell;

// A publish-result-like record: optional integers, texts, a flag and a
// nested JSON value.
struct Row {
  std::optional<std::int64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::uint8_t> publish_type;
  std::optional<std::int64_t> publish_record_id;
  std::optional<std::int64_t> account_id;
  std::optional<std::string> canonical_url;
  std::optional<std::string> identity_status;
  std::optional<std::int64_t> identity_attempts;
  std::optional<std::string> metrics_last_synced_at;
  std::optional<bool> success;
  std::optional<std::string> reason;
  std::optional<nlohmann::json> extra;
  std::optional<std::int64_t> view_num;
  std::optional<std::int64_t> like_num;
};

}  // namespace

namespace velmora::shell::json {
template <>
struct RecordTraits<Row> {
  static const RecordDecl<Row>& decl() {
    static const RecordDecl<Row> d{"Row",
                                   {field<&Row::id>("id", Rule::Optional),
                                    field<&Row::created_at>("created_at", Rule::Optional),
                                    field<&Row::updated_at>("updated_at", Rule::Optional),
                                    field<&Row::publish_type>("publish_type", Rule::Optional),
                                    field<&Row::publish_record_id>("publish_record_id", Rule::Optional),
                                    field<&Row::account_id>("account_id", Rule::Optional),
                                    field<&Row::canonical_url>("canonical_url", Rule::Optional),
                                    field<&Row::identity_status>("identity_status", Rule::Optional),
                                    field<&Row::identity_attempts>("identity_attempts", Rule::Optional),
                                    field<&Row::metrics_last_synced_at>("metrics_last_synced_at", Rule::Optional),
                                    field<&Row::success>("success", Rule::Optional),
                                    field<&Row::reason>("reason", Rule::Optional),
                                    field<&Row::extra>("extra", Rule::Optional),
                                    field<&Row::view_num>("view_num", Rule::Optional),
                                    field<&Row::like_num>("like_num", Rule::Optional)}};
    return d;
  }
};
}  // namespace velmora::shell::json

namespace {

const std::string& answer_text() {
  static const std::string text = [] {
    std::string s = R"({"code":0,"msg":"ok","data":[)";
    for (int i = 0; i < 10000; ++i) {
      if (i) s += ',';
      s += fmt::format(
          R"({{"id":{},"created_at":"2024-05-01 12:00:{:02}","updated_at":"2024-05-01 12:30:00","publish_type":1,)"
          R"("publish_record_id":{},"account_id":{},"canonical_url":"https://example.com/post/{}",)"
          R"("identity_status":"CONFIRMED","identity_attempts":2,"metrics_last_synced_at":null,)"
          R"("success":true,"reason":"发布成功","extra":{{"tags":["a","b"],"score":0.5}},"view_num":{},)"
          R"("like_num":{},"unlisted_key":[1,2,{{"x":"y"}}]}})",
          i, i % 60, 100000 + i, i % 97, i, i * 13, i * 3);
    }
    s += "]}";
    return s;
  }();
  return text;
}

void BM_StrictTypedRead(benchmark::State& state) {
  const std::string& text = answer_text();
  for (auto _ : state) {
    auto env = parse_daemon_response<std::vector<Row>>(text);
    if (!env) state.SkipWithError(env.error().c_str());
    auto rows = into_result(std::move(*env));
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictTypedRead)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  const std::string& text = answer_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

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

BENCHMARK_MAIN();
