#pragma once
// Store files (notifications, settings, fingerprint templates) that cannot be
// read are never overwritten: they are moved aside first.
#include <string>
#include <string_view>

namespace velmora::shell {

// Renames `path` to "<path>.bad-<unix ms>" and writes a line tagged `tag`
// ("[notifications]") on standard error saying why. Returns the new name,
// or "" when the file could not be moved (that is logged too).
std::string move_store_aside(const std::string& path, std::string_view tag, std::string_view why);

}  // namespace velmora::shell
