#pragma once
// File helpers: whole-file reads and atomic replacement.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "velmora/common/expected.hpp"

namespace velmora {

// Reads a whole file; the error is the system's text.
expected<std::string, std::string> read_file(const std::string& path);

// Writes `data` to a temporary file beside `path`, syncs it and renames it
// over `path`. An existing file keeps its mode; a new one gets `new_mode`.
expected<void, std::string> write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode = 0600);

// Creates a directory and its parents, each new one with `mode`.
expected<void, std::string> make_dirs(const std::string& path, mode_t mode);

// Directory of the running program.
std::string executable_dir();

// The user's home: $HOME, else the password database; absent when neither
// names one.
std::optional<std::string> home_dir();

}  // namespace velmora
