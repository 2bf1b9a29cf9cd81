#pragma once
// Paths in the per-user data directory ~/.Velmora.
#include <string>

#include "pkg/errors/error.hpp"

namespace velmora::kb::home {

// The data directory, created (with parents) and made 0700 on every call.
Result<std::string> Path();
// The data directory joined with a file name (no directory is created).
std::string File(const std::string& name);
// The logs directory, created and made 0700.
Result<std::string> LogDir();
Result<std::string> LogFile(const std::string& name);

// Gives the service's files (runtime file, database with its journal files,
// log) mode 0600 whatever they had; files that do not exist are skipped.
void MakeFilesPrivate();

// The user's home directory: $HOME, else the password database.
Result<std::string> UserHome();

}  // namespace velmora::kb::home
