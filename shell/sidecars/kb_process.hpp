#pragma once
// Supervision of the knowledge-base service velmora_kb: start, report line
// into KbInfo with the kb:* events, standard-error copy, stop, and the
// master-key hand-over at each ready report.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "shell/sidecars/process.hpp"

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

void start_kb(platform::App& app);
// The start steps shared with the restart; the error is the failure text.
expected<void, std::string> launch_kb(platform::App& app);
expected<Process, std::string> spawn_kb_process(const std::string& path);
void read_kb_stdout(platform::App& app, Fd out);
void watch_kb_reader(platform::App& app, std::future<void> reader);
void log_kb_stderr(Fd err);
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
