#pragma once
// The two relay tasks: each posts one request to the knowledge-base service,
// reads its event stream as it arrives and emits the page's events.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "shell/platform/platform.hpp"

namespace velmora::shell {

// Relays one generation stream under `task_id`; returns when it has ended.
void stream_kb_generation(platform::App& app, std::uint16_t port, const std::string& token, const std::string& path,
                          std::string body, const std::string& task_id);

// Relays one index rebuild; clears `running` when it has ended, on every path.
void stream_kb_rebuild(platform::App& app, std::uint16_t port, const std::string& token,
                       std::shared_ptr<std::atomic<bool>> running);

}  // namespace velmora::shell
