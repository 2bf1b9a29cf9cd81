/*
 * Checks pasted image data and file extensions before the editor's images are stored or sent.
 * Local and upload rules share one list and one lower-casing step and differ only in what a
 * mismatch brings: a fallback or an error. Extensions are judged as text; the image bytes are not
 * compared with them.
 */
#include "shell/media/images.hpp"

#include <array>

#include "shell/media/file_names.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::media {

namespace {
// Both rules accept exactly these, and the refusal text names them in this order. Entries must be
// lower case, since known() compares exactly.
constexpr std::array<std::string_view, 6> kImageExts = {"png", "jpg", "jpeg", "gif", "webp", "svg"};

bool known(std::string_view ext) {
  for (auto e : kImageExts)
    if (e == ext) return true;
  return false;
}

// White space goes first, then the dots: " ..PNG " becomes "PNG". Space after a dot stays, so ".
// png" gives " png", which matches nothing.
std::string_view strip_ext(std::string_view ext) {
  ext = trim_unicode_space(ext);
  while (ext.starts_with('.')) ext.remove_prefix(1);
  return ext;
}

AppError unsupported() {
  std::string list;
  for (auto e : kImageExts) list += (list.empty() ? "" : ", ") + std::string(e);
  return AppError::invalid_argument("不支持的图片格式，仅支持：" + list);
}
}  // namespace

AppResult<std::string> decode_image_base64(std::string_view data) {
  // The decoder refuses white space, missing or extra padding and non-zero
  // trailing bits.
  auto bytes = base64_decode(data);
  if (!bytes) return unexpected(AppError::invalid_argument("图片数据无效（base64 解码失败）"));
  if (bytes->empty()) return unexpected(AppError::invalid_argument("图片数据为空"));
  // The limit counts decoded bytes: 10,485,760 of them arrive as 13,981,016 Base64 characters.
  if (bytes->size() > kMaxPastedImageBytes) return unexpected(AppError::invalid_argument("图片体积过大（超过 10MB）"));
  return std::move(*bytes);
}

std::string local_image_ext(std::optional<std::string_view> ext) {
  if (!ext || !utf8_valid(*ext)) return "png";
  std::string lower = lower_unicode(*ext);
  return known(lower) ? lower : "png";
}

std::string normalize_image_ext(std::string_view ext) { return local_image_ext(strip_ext(ext)); }

AppResult<std::string> upload_image_ext(std::optional<std::string_view> ext) {
  if (!ext || !utf8_valid(*ext)) return unexpected(unsupported());
  std::string lower = lower_unicode(*ext);
  if (!known(lower)) return unexpected(unsupported());
  return lower;
}

AppResult<std::string> normalize_upload_ext(std::string_view ext) { return upload_image_ext(strip_ext(ext)); }

std::string_view image_media_type(std::optional<std::string_view> ext) {
  // A missing extension is treated as jpg. Invalid UTF-8 needs no check here, since replacement
  // characters match none of the names and end at the last return.
  std::string lower = lower_unicode(ext.value_or("jpg"));
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  return "image/jpeg";
}

}  // namespace velmora::shell::media
