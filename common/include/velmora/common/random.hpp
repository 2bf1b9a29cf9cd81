#pragma once
// Cryptographically secure random bytes and version-4 UUIDs.
#include <string>

namespace velmora {

// Calls sodium_init once; safe from any thread.
void ensure_sodium();
std::string random_bytes(size_t n);
// 36-character lower-case text form.
std::string uuid_v4();

}  // namespace velmora
