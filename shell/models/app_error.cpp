/*
 * Renders an AppError as its kind's fixed wording, with the carried text appended for some kinds,
 * then quotes that as JSON.
 */
#include "shell/models/app_error.hpp"

#include "shell/models/json/json_writer.hpp"

namespace velmora::shell {

std::string AppError::message_text() const {
  switch (kind_) {
    case Kind::SystemInfoFailed: return "系统信息获取失败";
    case Kind::InvalidCode: return "验证码无效";
    case Kind::CodeExpired: return "验证码已过期";
    case Kind::InvalidArgument: return "参数无效: " + text_;
    case Kind::FileNotFound: return "文件未找到: " + text_;
    case Kind::ServerNotStarted: return "velmora_server进程未启动，请按下方提示操作";
    case Kind::PandocNotInstalled: return "PANDOC_NOT_INSTALLED";
    case Kind::WindowError: return "窗口操作失败: " + text_;
    case Kind::Message: return text_;
  }
  // Every listed kind returns inside the switch, so a new kind without a case falls through to its
  // bare carried text.
  return text_;
}

std::string serialize_app_error(const AppError& e) { return json::quote(e.message_text()); }

}  // namespace velmora::shell
