#pragma once
// Supervision of the knowledge-base service velmora_kb: its description for
// the supervisor, its report lines into KbInfo with the kb:* events, and the
// master-key hand-over at each ready report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/json/record.hpp"
#include "shell/sidecars/supervision.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell {

// The payload of kb:state-changed.
struct KbState {
  bool ready = false;
  std::optional<std::uint16_t> port;
};
std::string serialize_kb_state(const KbState& s);

// One report line of the knowledge-base service.
struct KbReport {
  std::optional<std::string> auth;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> home;
  std::optional<std::int32_t> code;
  std::optional<std::string> msg;
  std::optional<bool> error;
  std::optional<std::string> version;
};
expected<KbReport, std::string> read_kb_report(std::string_view line);

// The knowledge-base service as the supervisor sees it: a new process has
// not had the key, its record is cleared at the stop, the kb:* events.
const ServiceDescription& kb_service();

// A task body: the whole start.
void start_kb(platform::App& app);
// The start steps shared with the restart; the error is the failure text.
expected<void, std::string> launch_kb(platform::App& app);
void read_kb_stdout(platform::App& app, Fd out);
// Announces the state as not ready, with the last port.
void emit_kb_state(platform::App& app);
void stop_kb_process(AppState& state);
void taskkill_kb();

// Posts the signed-in user's key to the service once per service process;
// master_key_set becomes true only when the service accepted it.
void inject_kb_master_key(AppState& state);

}  // namespace velmora::shell

namespace velmora::shell::json {
template <>
struct RecordTraits<KbState> {
  static const RecordDecl<KbState>& decl();
};
template <>
struct RecordTraits<KbReport> {
  static const RecordDecl<KbReport>& decl();
};
}  // namespace velmora::shell::json
