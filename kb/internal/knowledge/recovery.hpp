#pragma once
// Imports cut short by a process that died: their articles stay "processing",
// which would block a re-import of the same content for good.
#include <cstdint>
#include <string>

#include "internal/db/pool.hpp"

namespace velmora::kb::knowledge {

// Marks every "processing" article "failed". Returns how many.
Result<std::int64_t> FailInterruptedImports(db::Pool& pool);

// At start-up: takes this process's share of the instance lock at
// `lock_path` (held until the process ends). When no other instance holds
// it, every "processing" article was left by a process that is gone and is
// marked "failed"; with another instance running, its imports are left alone.
// Returns how many articles were marked.
Result<std::int64_t> RecoverInterruptedImports(db::Pool& pool, const std::string& lock_path);

}  // namespace velmora::kb::knowledge
