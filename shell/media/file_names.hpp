#pragma once
// Names of files as the content commands read them: Unicode lower-casing,
// the text after the last dot of a whole path, and the extension and last
// component of a path by path rules.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell::media {

// Full Unicode lower-casing (root locale); bytes that are not UTF-8 are
// lower-cased as their replacement characters.
std::string lower_unicode(std::string_view text);

// The last component: trailing "/" ignored; none for an empty path, "/",
// "." or "..".
std::optional<std::string_view> last_component(std::string_view path);

// The text after the last dot of the last component; none when it has no
// dot or its only dot is its first character. "name." gives "".
std::optional<std::string_view> path_extension(std::string_view path);

}  // namespace velmora::shell::media
