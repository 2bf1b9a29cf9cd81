/*
 * Both functions are thin calls into glibc malloc, tuning it process-wide.
 */
#include "internal/bootstrap/memory.hpp"

#include <malloc.h>

namespace velmora::kb::bootstrap {

void LimitMallocArenas() { mallopt(M_ARENA_MAX, 2); }

void ReturnFreedMemory() { malloc_trim(0); }

}  // namespace velmora::kb::bootstrap
