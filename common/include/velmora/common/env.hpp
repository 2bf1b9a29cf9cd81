#pragma once
// The process environment, read in one place: a variable's value and
// switches such as VELMORA_TRACE_STARTUP.
#include <optional>
#include <string>

namespace velmora {

// The variable's value; absent when it is unset (an empty value is a value).
std::optional<std::string> env_value(const char* name);

// On when the variable is set, not empty and not "0".
bool env_switch(const char* name);

}  // namespace velmora
