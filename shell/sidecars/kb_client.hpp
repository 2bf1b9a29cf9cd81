#pragma once
// The knowledge-base service's client: the client value of the proxy
// commands, the token as every kb request sends it, the health probe, and
// the streamed POST that the two relays read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"
#include "shell/sidecars/client.hpp"
#include "shell/state/app_state.hpp"

namespace velmora::shell {

// Connection set-up of every kb request; a refused connection fails at once.
inline constexpr std::chrono::seconds kKbConnectTimeout{5};
// A stream that stays silent this long ends as a read failure.
inline constexpr std::chrono::seconds kKbStreamSilence{300};

// kb_endpoint, then a client whose token is trimmed (the two endpoint
// failures unchanged).
AppResult<DaemonClient> kb_client_from_state(AppState& state);

// The token as sent: white space trimmed; nullopt when it holds a control
// character, in which case nothing may be sent.
std::optional<std::string> kb_request_token(std::string_view token);
// The description of that failure.
std::string invalid_token_description(std::string_view url);

// GET /ping within 2 s, without a token: true for a status 200-299.
bool kb_ping(std::uint16_t port);

// What a streamed request reports, in this order: either connect_failed, or
// bad_status, or head, then pieces, then read_failed or ended.
struct KbStreamHandlers {
  std::function<void(const std::string& description)> connect_failed;
  std::function<void(long status, const std::string& body_text)> bad_status;
  std::function<void(std::string_view content_type)> head;
  std::function<bool(std::string_view piece)> piece;  // false: stop reading
  std::function<void(const std::string& description)> read_failed;
  std::function<void()> ended;
};

// POST `body` (JSON text) to `path` with the token in Authorization, no
// limit on the whole request, kKbConnectTimeout and kKbStreamSilence.
void kb_stream_post(std::uint16_t port, std::string_view token, std::string_view path, std::string body,
                    const KbStreamHandlers& h, std::chrono::milliseconds silence = kKbStreamSilence);

}  // namespace velmora::shell
