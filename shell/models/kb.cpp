/*
 * Cuts the quoted text out of a reading failure's message.
 */
#include "shell/models/kb.hpp"

namespace velmora::shell::json {

std::string without_quoted_text(std::string message) {
  static constexpr std::string_view kOpen = "string \"";
  static constexpr std::string_view kClose = "\", expected";
  auto open = message.find(kOpen);
  if (open == std::string::npos) return message;
  // The last match is taken, so a quoted text that itself contains the closing pattern is removed
  // whole.
  auto close = message.rfind(kClose);
  if (close == std::string::npos || close < open + kOpen.size() - 1) return message;
  message.erase(open + kOpen.size() - 2, close + 1 - (open + kOpen.size() - 2));
  return message;
}

}  // namespace velmora::shell::json
