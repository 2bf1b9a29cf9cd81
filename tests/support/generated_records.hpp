/*
 * Builds JSON answers of n list elements as text. Values depend only on the element's index, so
 * the same arguments give the same text on each run. generated_answer() writes the envelope and
 * calls the given element function once per line; for a broken last element it finds the bad value
 * by searching for a token. That token must match exactly what the element function writes when
 * broken.
 */
#pragma once
// Large backend answers of real shape, one list element per line: accounts
// with platform, categories, Chinese texts and loosely typed keys, and
// publish detail entries with all 44 keys. With `broken_last`, the last
// element carries a value of the wrong type; `bad_line` and `bad_column`
// then name where it ends (the reader reports the place after it).
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace velmora::test {

// Both positions count from 1 and stay 0 when no element is broken.
struct GeneratedAnswer {
  std::string text;
  std::size_t bad_line = 0;
  std::size_t bad_column = 0;
};

// Doubled braces are literal braces to fmt, and each {} takes the next argument, so a new
// placeholder needs its argument at the same place in the list. The four i % 12 values must agree,
// as they tie platform_id to the nested platform. The sort value is i - 5000, hence negative for
// the first 5000 accounts; broken turns it into a string.
inline std::string generated_account(std::size_t i, bool broken) {
  return fmt::format(
      R"({{"id":{},"created_at":"2024-05-01 12:{:02}:00","updated_at":"2024-05-02 08:00:00","name":"账号{}号·测试",)"
      R"("avatar":"https://cdn.example.com/a/{}.png","login":{},"host":"h{}","manager_addr":"127.0.0.1:{}",)"
      R"("login_time":"2024-05-02 09:{:02}:00","platform_id":{},"fingerprint":"{}","flags":{{"auto":true,"n":{}}},)"
      R"("proxy_id":{},"platform":{{"id":{},"created_at":"c","updated_at":"u","name":"平台{}","plat_type":"article",)"
      R"("icon":"icons/{}.svg","login_path":"/login","status":1,"article":true,"graph_text":false,"video":true}},)"
      R"("categories":[{{"id":1,"name":"工作","description":"日常账号","account_count":12,"created_at":"c","updated_at":"u"}},)"
      R"({{"id":2,"name":"测试","description":"","account_count":3,"created_at":"c","updated_at":"u"}}],)"
      R"("remark":"备注：第{}个账号","sort":{}}})",
      i, i % 60, i, i, i % 2 ? "true" : "false", i, 9000 + i % 1000, i % 60, i % 12, i, i % 7, i % 5, i % 12, i % 12,
      i % 12, i, broken ? R"("3")" : fmt::format("{}", static_cast<long long>(i) - 5000));
}

// Ten neighbouring records share a publish_record_id: indexes 0 to 9 give 100, index 10 gives 101.
// Broken puts a fraction in identity_attempts, in the middle of the record, so plenty of valid
// text follows the bad value.
inline std::string generated_record_info(std::size_t i, bool broken) {
  return fmt::format(
      R"({{"id":{},"created_at":"2024-05-01 10:00:00","updated_at":"2024-05-01 10:05:00","publish_type":1,)"
      R"("publish_record_id":{},"account_id":{},"plat_feature":"feat","canonical_work_id":"w-{}",)"
      R"("canonical_url":"https://p.example.com/w/{}","identity_status":"{}","identity_source":"scan",)"
      R"("identity_confidence":{},"identity_attempts":{},"identity_last_error_code":null,"identity_last_error":null,)"
      R"("identity_next_retry_at":null,"identity_confirmed_at":"2024-05-01 11:00:00","metrics_status":"{}",)"
      R"("metrics_attempts":1,"metrics_last_error_code":null,"metrics_last_error":null,)"
      R"("metrics_last_synced_at":"2024-05-02 10:00:00","metrics_next_retry_at":"2024-05-03 10:00:00",)"
      R"("metrics_source":"api","metrics_schema_version":"v2","metrics_initialized":true,"content_fingerprint":"sha-{}",)"
      R"("scheduled_at":null,"publish_started_at":"2024-05-01 10:00:01","publish_finished_at":"2024-05-01 10:00:09",)"
      R"("publish_attempt_id":"att-{}","sync_managed":true,"version":{},"link":"https://p.example.com/w/{}",)"
      R"("read_num":{},"comment_num":{},"share_num":{},"collect_num":{},"like_num":{},"since":"3天前","success":true,)"
      R"("setting":{{"title":"标题{}","tags":["a","b"]}},"reason":"发布成功","account":{{"id":{},"name":"账号{}"}}}})",
      i, 100 + i / 10, i % 97, i, i, i % 3 ? "CONFIRMED" : "RESOLVING", i % 100, broken ? R"(0.5)" : "2",
      i % 2 ? "FRESH" : "DUE", i, i, i % 9, i, i * 7, i % 13, i % 5, i % 11, i * 3, i, i % 97, i % 97);
}

template <class F>
GeneratedAnswer generated_answer(std::size_t n, bool broken_last, F element, std::string_view bad_token) {
  GeneratedAnswer a;
  a.text = "{\"code\":0,\"msg\":\"ok\",\"data\":[\n";
  for (std::size_t i = 0; i < n; ++i) {
    // With n of 0 this is never reached: the list is empty and no position is set, even if
    // broken_last is true.
    bool broken = broken_last && i + 1 == n;
    std::string line = element(i, broken);
    if (broken) {
      a.bad_line = i + 2;
      // Column just past the token, counted in bytes, so a Chinese character adds several. In
      // {"sort":"3"} the token starts at offset 1 and is 10 long, giving 12, the closing brace.
      // The token has to occur in the line, and its first occurrence counts.
      a.bad_column = line.find(bad_token) + bad_token.size() + 1;
    }
    a.text += line;
    // JSON allows no comma after the last element.
    a.text += i + 1 < n ? ",\n" : "\n";
  }
  a.text += "]}";
  return a;
}

inline GeneratedAnswer generated_accounts(std::size_t n, bool broken_last = false) {
  return generated_answer(n, broken_last, generated_account, R"("sort":"3")");
}
inline GeneratedAnswer generated_record_infos(std::size_t n, bool broken_last = false) {
  return generated_answer(n, broken_last, generated_record_info, R"("identity_attempts":0.5)");
}

}  // namespace velmora::test
