/*
 * Describes the knowledge-base service to the supervisor and turns its output lines into
 * application state and page events. A ready line stores token, port and version in the KbInfo
 * record, announces the service and then hands over the user's key, which needs that stored
 * endpoint. The master_key_set flag in the same record keeps the key from being posted again; it
 * is reset when a process starts, and the whole record is cleared at the stop.
 */
#include "shell/sidecars/kb_process.hpp"

#include "shell/sidecars/kb_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/platform/platform.hpp"
#include "shell/sidecars/sidecars.hpp"
#include "shell/state/kb_endpoint.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace json {
const RecordDecl<KbState>& RecordTraits<KbState>::decl() {
  static const RecordDecl<KbState> d{"KbState",
                                     {field<&KbState::ready>("ready"), field<&KbState::port>("port", Rule::Optional)}};
  return d;
}
// Every field is optional because ready, fatal and notice lines share this one record; on_report
// tells them apart by the fields present.
const RecordDecl<KbReport>& RecordTraits<KbReport>::decl() {
  using R = KbReport;
  static const RecordDecl<R> d{
      "ParsedEvent",
      {field<&R::auth>("auth", Rule::Optional), field<&R::port>("port", Rule::Optional),
       field<&R::pid>("pid", Rule::Optional), field<&R::home>("home", Rule::Optional),
       field<&R::code>("code", Rule::Optional), field<&R::msg>("msg", Rule::Optional),
       field<&R::error>("error", Rule::Optional), field<&R::version>("version", Rule::Optional)}};
  return d;
}
}  // namespace json

std::string serialize_kb_state(const KbState& s) { return json::to_json_text(s); }

expected<KbReport, std::string> read_kb_report(std::string_view line) { return read_report_line<KbReport>(line); }

namespace {

// The service's answer to an already-delivered key.
constexpr std::string_view kAlreadySetNotice = "master key already set; ignored";
constexpr int kNoticeCode = 425;

// Accepted: envelope code 200 or 0, or the already-set notice.
bool key_accepted(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a value that is no object, so it counts
  // as not accepted. The type checks come before the reads: a code sent as the text "200" is
  // refused. Code 425 passes only with the exact notice text, so 425 with another message leaves
  // the key undelivered.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) return false;
  auto code = j["code"].get<long long>();
  if (code == 200 || code == 0) return true;
  return code == kNoticeCode && j.contains("msg") && j["msg"].is_string() && j["msg"] == kAlreadySetNotice;
}

}  // namespace

void emit_kb_state(platform::App& app) {
  // The port is read from the record, so after the stop has cleared it the event carries none.
  auto port = app.state<AppState>().kb.with([](KbInfo& k) { return k.port; });
  emit_service_state(app, kb_service(), serialize_kb_state(KbState{false, port}));
}

// Each early return leaves master_key_set false, so a later call tries again. Without an endpoint,
// a signed-in user or a non-blank open_id there is nothing to send, and no message is logged.
void inject_kb_master_key(AppState& state) {
  if (state.kb.with([](KbInfo& k) { return k.master_key_set; })) return;
  auto endpoint = kb_endpoint(state);
  if (!endpoint) return;
  auto key = state.backend.with([](BackendInfo& b) -> std::optional<std::string> {
    if (!b.user) return std::nullopt;
    return b.user->open_id;
  });
  if (!key || trim_unicode_space(*key).empty()) return;

  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/api/v1/config/master-key", endpoint->first);
  auto token = kb_request_token(endpoint->second);
  if (!token) {
    diag("[kb] 注入主密钥请求失败: {}", invalid_token_description(req.url));
    return;
  }
  req.headers = {{"Authorization", *token}, {"Content-Type", "application/json"}};
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw out
  // of this function.
  req.body = nlohmann::json{{"key", *key}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // on_report waits for this request, so the limit also bounds how long a ready line holds up the
  // caller.
  req.timeout = std::chrono::seconds(5);
  req.connect_timeout = std::chrono::seconds(5);
  auto res = http_request(req);
  if (!res) {
    diag("[kb] 注入主密钥请求失败: {}", res.error().message);
    return;
  }
  bool http_ok = res->status >= 200 && res->status <= 299;
  if (!http_ok || !key_accepted(res->body)) {
    diag("[kb] 注入主密钥失败: HTTP {} {} {}", res->status, http_reason_phrase(res->status), utf8_lossy(res->body));
    return;
  }
  state.kb.with([](KbInfo& k) { k.master_key_set = true; });
}

namespace {

bool on_report(platform::App& app, const std::string& line) {
  auto report = read_kb_report(line);
  // A line that is no report is skipped and reading goes on; only a fatal report returns false.
  if (!report) return true;
  // The comparison is false for an absent field as well as for false.
  if (report->error == true) {
    std::string text = report->msg.value_or("知识库服务发生致命错误");
    diag("[kb] fatal: {}", text);
    announce_service_fatal(app, kb_service(), text);
    return false;
  }
  if (report->auth && report->port) {
    auto& state = app.state<AppState>();
    // The record is filled before the event and the key hand-over: inject_kb_master_key takes its
    // endpoint from it and would otherwise send nothing. The ready event goes out first, so the
    // page does not wait for the key request.
    state.kb.with([&](KbInfo& k) {
      k.auth = report->auth;
      k.port = report->port;
      k.version = report->version;
    });
    emit_service_state(app, kb_service(), serialize_kb_state(KbState{true, report->port}));
    inject_kb_master_key(state);
  } else if (report->msg) {
    diag("[kb] notice (code={}): {}", report->code ? fmt::format("Some({})", *report->code) : "None", *report->msg);
  }
  return true;
}

}  // namespace

const ServiceDescription& kb_service() {
  static const ServiceDescription d{
      .component = kKnowledgeBase,
      .texts = kb_texts(),
      .slot = &AppState::kb_process,
      .state_event = "kb:state-changed",
      .error_event = "kb:error",
      .fatal_event = "kb:fatal-error",
      // A new process has not had the key yet (order: kb_process, then kb).
      .started = [](AppState& st) { st.kb.with([](KbInfo& k) { k.master_key_set = false; }); },
      .report = on_report,
      .down = emit_kb_state,
      .stopped = [](AppState& st) { st.kb.set(KbInfo{}); },
  };
  return d;
}

void read_kb_stdout(platform::App& app, Fd out) { read_service_output(app, kb_service(), std::move(out)); }

void start_kb(platform::App& app) { start_service(app, kb_service(), std::nullopt); }

expected<void, std::string> launch_kb(platform::App& app) {
  // Only the text of the supervisor's error is passed on.
  auto launched = relaunch_service(app, kb_service());
  if (!launched) return unexpected(std::move(launched.error().text));
  return {};
}

void stop_kb_process(AppState& state) { stop_service(state, kb_service()); }

void taskkill_kb() { kill_stale_service_copies(kb_service()); }

}  // namespace velmora::shell
