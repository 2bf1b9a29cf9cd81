#pragma once
// Input rules of the user commands, checked before any request: the
// verification code, the display name and the avatar file with the leading
// bytes of its format.
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"

namespace velmora::shell {

inline constexpr std::uint64_t kMaxAvatarBytes = 5'242'880;
inline constexpr int kMaxAvatarMegabytes = 5;

// Trimmed of Unicode white space; at most 32 UTF-8 bytes; letters and
// numbers only. Returns the code to send.
AppResult<std::string> validate_login_code(std::string_view code);
// Trimmed; 1 to 20 characters. Returns the name to send.
AppResult<std::string> validate_display_name(std::string_view name);
// An existing regular file of at most 5 MiB whose extension is one of jpg,
// jpeg, png, gif, webp, bmp; returns that extension in lower case.
AppResult<std::string> validate_avatar_file(const std::string& path);
// The leading bytes of `bytes` match the format of `ext`.
AppResult<void> check_image_signature(std::string_view bytes, std::string_view ext);

// The text after the last dot of the last path component, in lower case
// (full Unicode lower-casing); "" without one, or for a name whose only dot
// leads it.
std::string lower_extension(std::string_view path);

}  // namespace velmora::shell
