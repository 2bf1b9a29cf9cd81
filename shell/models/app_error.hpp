#pragma once
// The shell's one error type. Its only outward form is its message text: the
// page receives it as a JSON string, logs and event payloads show the same.
#include <string>
#include <utility>

#include "velmora/common/expected.hpp"

namespace velmora::shell {

class AppError {
 public:
  enum class Kind {
    SystemInfoFailed,
    InvalidCode,
    CodeExpired,
    InvalidArgument,
    FileNotFound,
    ServerNotStarted,
    PandocNotInstalled,
    WindowError,
    Message,
  };

  static AppError system_info_failed() { return AppError(Kind::SystemInfoFailed); }
  static AppError invalid_code() { return AppError(Kind::InvalidCode); }
  static AppError code_expired() { return AppError(Kind::CodeExpired); }
  static AppError invalid_argument(std::string text) { return AppError(Kind::InvalidArgument, std::move(text)); }
  static AppError file_not_found(std::string path) { return AppError(Kind::FileNotFound, std::move(path)); }
  static AppError server_not_started() { return AppError(Kind::ServerNotStarted); }
  static AppError pandoc_not_installed() { return AppError(Kind::PandocNotInstalled); }
  static AppError window_error(std::string text) { return AppError(Kind::WindowError, std::move(text)); }
  static AppError message(std::string text) { return AppError(Kind::Message, std::move(text)); }

  Kind kind() const { return kind_; }
  // The carried text (empty for the kinds that carry none).
  const std::string& text() const { return text_; }
  // The message text: the kind's fixed text, with the carried text in place.
  std::string message_text() const;

 private:
  explicit AppError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The failure value of a command: a JSON string holding the message text.
std::string serialize_app_error(const AppError& e);

template <class T>
using AppResult = expected<T, AppError>;

}  // namespace velmora::shell
