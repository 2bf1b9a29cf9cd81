/*
 * Reads environment variables; env_switch counts one as on unless it is unset, empty or exactly
 * "0".
 */
#include "velmora/common/env.hpp"

#include <cstdlib>

namespace velmora {

std::optional<std::string> env_value(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

bool env_switch(const char* name) {
  auto v = env_value(name);
  return v && !v->empty() && *v != "0";
}

}  // namespace velmora
