#pragma once
// Helpers of the command bodies that forward one request to the backend.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/lib/command.hpp"
#include "shell/sidecars/client.hpp"

namespace velmora::shell::commands {

// Sends one request through the backend's client and answers null on
// success, whatever the answer's data holds.
template <class Send>
CommandResult acknowledged(CommandEnv& env, Send&& send) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(client.error());
  if (auto r = send(*client); !r) return unexpected(r.error());
  return reply_null();
}

// A fixed path followed by an id in decimal.
inline std::string id_path(std::string_view prefix, std::uint64_t id) {
  return std::string(prefix) + std::to_string(id);
}

}  // namespace velmora::shell::commands
