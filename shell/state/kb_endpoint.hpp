#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "shell/models/app_error.hpp"
#include "shell/state/app_state.hpp"

namespace velmora::shell {

// Port and token of the knowledge-base service; the token is tested first.
AppResult<std::pair<std::uint16_t, std::string>> kb_endpoint(AppState& state);

}  // namespace velmora::shell
