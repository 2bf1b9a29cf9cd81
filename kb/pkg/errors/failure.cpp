/*
 * Renders a classified provider error as text and wraps it in an Error whose detail keeps all its
 * fields.
 */
#include "pkg/errors/failure.hpp"

#include <fmt/format.h>

#include "pkg/errors/error.hpp"

namespace velmora::kb::llm {

std::string APIError::text() const {
  if (!provider.empty()) return fmt::format("[{}/{}] {}", provider, kind, message);
  return fmt::format("[{}] {}", kind, message);
}

Error APIError::ToError() const {
  Error e(text());
  e.detail = *this;
  return e;
}

}  // namespace velmora::kb::llm
