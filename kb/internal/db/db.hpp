#pragma once
// Opening kb.db: sqlite-vec registered first, then the pool, a ping and the
// migrations.
#include <memory>
#include <string>

#include "internal/db/pool.hpp"

namespace velmora::kb::db {

Result<std::shared_ptr<Pool>> Open(const std::string& path);

}  // namespace velmora::kb::db
