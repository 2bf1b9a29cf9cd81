#pragma once
// Paging of list routes from the query keys `size` and `current`.
#include <httplib.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::kb::api {

struct PageParam {
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> current;

  static PageParam FromQuery(const httplib::Request& req);
  // Absent or zero size/current: 10 and 0; else size and size*(current-1).
  std::int64_t Limit() const;
  std::int64_t Offset() const;
  // The page number an answer reports: 1 when defaulted.
  std::int64_t Current() const;
};

// A whole decimal number fitting 64 bits, else nullopt.
std::optional<std::int64_t> ParseWhole(std::string_view text);

}  // namespace velmora::kb::api
