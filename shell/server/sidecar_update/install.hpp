#pragma once
// Starting a service again after its program file was replaced or restored.
#include <string>

#include "velmora/common/expected.hpp"

namespace velmora::shell {

namespace platform {
class App;
}

// Component 0: the backend, 1: the knowledge-base service. Returns once the
// process and its tasks have started; the failure text otherwise.
expected<void, std::string> restart_sidecars(platform::App& app, int component);

}  // namespace velmora::shell
