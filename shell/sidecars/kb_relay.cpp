/*
 * Connects the streamed POST to the relay objects that turn the service's answer into page events.
 * Each task builds its relay on the stack, binds the six handlers to it and blocks in
 * kb_stream_post until the exchange ends. The relay's answer to a piece travels back as the signal
 * to read on or stop.
 */
#include "shell/sidecars/kb_relay.hpp"

#include "shell/sidecars/kb_client.hpp"
#include "shell/sidecars/kb_sse.hpp"
#include "velmora/common/diag.hpp"

namespace velmora::shell {

namespace {
// A failed emit is ignored: the relay goes on.
EmitEvent emitter(platform::App& app) {
  // The returned function keeps a reference to the app, which must outlive the relay holding it.
  return [&app](std::string_view event, std::string payload) { (void)app.emit(event, std::move(payload)); };
}
}  // namespace

void stream_kb_generation(platform::App& app, std::uint16_t port, const std::string& token, const std::string& path,
                          std::string body, const std::string& task_id) {
  GenerationRelay relay(task_id, emitter(app));
  KbStreamHandlers h;
  h.connect_failed = [&](const std::string& d) { relay.refused(5991, stream_connect_failure(d)); };
  // The HTTP status becomes the event's code: an answer of 503 is reported with code 503, a failed
  // connection with 5991.
  h.bad_status = [&](long status, const std::string& text) {
    relay.refused(static_cast<std::int32_t>(status), generation_status_failure(status, text));
  };
  h.head = [&](std::string_view content_type) { relay.head(content_type); };
  h.piece = [&](std::string_view piece) { return relay.piece(piece); };
  h.read_failed = [&](const std::string& d) { relay.read_failed(d); };
  h.ended = [&] { relay.ended(); };
  kb_stream_post(port, token, path, std::move(body), h);
}

void stream_kb_rebuild(platform::App& app, std::uint16_t port, const std::string& token,
                       std::shared_ptr<std::atomic<bool>> running) {
  {
    // The inner scope destroys the relay before the flag is cleared, so the run's last event has
    // been emitted by the time `running` reads false.
    RebuildRelay relay(emitter(app), [](const std::string& line) { diag_line(line); });
    KbStreamHandlers h;
    h.connect_failed = [&](const std::string& d) { relay.connect_failed(d); };
    h.bad_status = [&](long status, const std::string& text) { relay.bad_status(status, text); };
    h.head = [&](std::string_view content_type) { relay.head(content_type); };
    h.piece = [&](std::string_view piece) { return relay.piece(piece); };
    h.read_failed = [&](const std::string& d) { relay.read_failed(d); };
    h.ended = [&] { relay.ended(); };
    kb_stream_post(port, token, "/api/v1/system/rebuild-indexes", R"({"new_dim":0})", h);
  }
  running->store(false);
}

}  // namespace velmora::shell
