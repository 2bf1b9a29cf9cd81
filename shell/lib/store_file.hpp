#pragma once
// Store files (notifications, settings, fingerprint templates) that cannot be
// read are never overwritten: they are moved aside first.
#include <memory>
#include <string>
#include <string_view>

#include "shell/platform/platform.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell {

// Renames `path` to "<path>.bad-<unix ms>" and writes a line tagged `tag`
// ("[notifications]") on standard error saying why. Returns the new name,
// or "" when the file could not be moved (that is logged too).
std::string move_store_aside(const std::string& path, std::string_view tag, std::string_view why);

// Opens the store file `name`. A file that reads but does not parse is moved
// aside and the store opens empty; a file that cannot be read at all stays
// an open failure.
expected<std::shared_ptr<platform::Store>, std::string> open_store_moving_aside(platform::App& app,
                                                                                const std::string& name,
                                                                                std::string_view tag);

}  // namespace velmora::shell
