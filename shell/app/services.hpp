#pragma once
// What start-up and exit call of the neighbouring units, registered as
// managed state by the program's entry (tests register stand-ins). An empty
// function is skipped.
#include <functional>
#include <string>

#include "shell/platform/platform.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell {

struct ShellServices {
  // The path of the backend program to start, or the reason it is missing.
  std::function<expected<std::string, std::string>(platform::App&)> ensure_backend;
  std::function<void(platform::App&, const std::string& path)> start_backend;
  std::function<void(platform::App&)> start_kb;
  // Return only once the child has ended and stray copies are killed.
  std::function<void(AppState&)> stop_backend;
  std::function<void(AppState&)> stop_kb;
  std::function<void(platform::App&)> locate_pandoc;
  std::function<void(platform::App&)> startup_update_check;
  std::function<void(platform::App&)> daily_update_check;
  // The command dispatcher: false for a command it does not know.
  std::function<bool(platform::App&, platform::Invocation&)> dispatch;
};

}  // namespace velmora::shell
