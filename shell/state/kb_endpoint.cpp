/*
 * Copies port and token out under one hold of the lock, so both come from the same moment.
 */
#include "shell/state/kb_endpoint.hpp"

namespace velmora::shell {

AppResult<std::pair<std::uint16_t, std::string>> kb_endpoint(AppState& state) {
  auto kb = state.kb.lock();
  if (!kb->auth) return unexpected(AppError::message("知识库服务未就绪，请稍候重试"));
  if (!kb->port) return unexpected(AppError::message("知识库端口未就绪"));
  return std::pair<std::uint16_t, std::string>(*kb->port, *kb->auth);
}

}  // namespace velmora::shell
