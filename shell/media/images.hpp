#pragma once
// Editor images: the strict Base64 of pasted data, the two extension rules
// (a local copy falls back to png, an upload refuses), and the media type of
// a file shown as a data address.
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/app_error.hpp"

namespace velmora::shell::media {

inline constexpr std::size_t kMaxPastedImageBytes = 10u * 1024u * 1024u;

// Standard alphabet, padding where it belongs, zero trailing bits, nothing
// else; 1 to 10,485,760 bytes. The errors are InvalidArgument texts.
AppResult<std::string> decode_image_base64(std::string_view data);

// One of png jpg jpeg gif webp svg, lower-cased; anything else is "png".
std::string local_image_ext(std::optional<std::string_view> ext);
// Trims Unicode white space and every leading ".", then the rule above.
std::string normalize_image_ext(std::string_view ext);

// The lower-cased extension when it is uploadable; else the InvalidArgument
// error naming the six accepted ones.
AppResult<std::string> upload_image_ext(std::optional<std::string_view> ext);
// As normalize_image_ext, checked against the upload list.
AppResult<std::string> normalize_upload_ext(std::string_view ext);

// "image/png", "image/gif", "image/webp", else "image/jpeg".
std::string_view image_media_type(std::optional<std::string_view> ext);

}  // namespace velmora::shell::media
