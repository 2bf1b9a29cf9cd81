#include "shell/commands/user_rules.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

bool is_letter_or_number(char32_t cp) {
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

}  // namespace

AppResult<std::string> validate_login_code(std::string_view code) {
  std::string_view t = trim_unicode_space(code);
  if (t.empty()) return unexpected(AppError::invalid_argument("验证码不能为空"));
  if (t.size() > 32) return unexpected(AppError::invalid_argument("验证码格式不正确"));
  for (std::size_t pos = 0; pos < t.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_decode_one(t, pos, cp);
    if (n == 0 || !is_letter_or_number(cp)) return unexpected(AppError::invalid_argument("验证码只能包含字母和数字"));
    pos += n;
  }
  return std::string(t);
}

AppResult<std::string> validate_display_name(std::string_view name) {
  std::string_view t = trim_unicode_space(name);
  if (t.empty()) return unexpected(AppError::invalid_argument("名字不能为空"));
  if (utf8_code_point_count(t) > 20) return unexpected(AppError::invalid_argument("名字长度不能超过 20 个字符"));
  return std::string(t);
}

std::string lower_extension(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos ? 0
                                                                                       : path.find_last_of('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!utf8_valid(ext)) return {};
  return unicode_lower(ext);
}

AppResult<std::string> validate_avatar_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return unexpected(AppError::invalid_argument("图片文件不存在"));
  if (!S_ISREG(st.st_mode)) return unexpected(AppError::invalid_argument("路径不是有效的文件"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAvatarBytes)
    return unexpected(AppError::invalid_argument(fmt::format("图片大小不能超过 {} MB", kMaxAvatarMegabytes)));
  std::string ext = lower_extension(path);
  for (const char* ok : {"jpg", "jpeg", "png", "gif", "webp", "bmp"})
    if (ext == ok) return ext;
  return unexpected(AppError::invalid_argument("仅支持 jpg/png/gif/webp/bmp 格式的图片"));
}

AppResult<void> check_image_signature(std::string_view b, std::string_view ext) {
  bool ok = false;
  if (ext == "jpg" || ext == "jpeg") ok = b.substr(0, 3) == "\xFF\xD8\xFF";
  else if (ext == "png") ok = b.substr(0, 8) == "\x89PNG\r\n\x1A\n";
  else if (ext == "gif") ok = b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a";
  else if (ext == "webp") ok = b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
  else if (ext == "bmp") ok = b.substr(0, 2) == "BM";
  if (!ok) return unexpected(AppError::invalid_argument("文件内容与扩展名不匹配"));
  return {};
}

}  // namespace velmora::shell
