/*
 * Turns the paging query keys into a limit, an offset and a page number; text that does not parse
 * counts as absent.
 */
#include "internal/api/paging.hpp"

#include <charconv>
#include <limits>

namespace velmora::kb::api {

std::optional<std::int64_t> ParseWhole(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

PageParam PageParam::FromQuery(const httplib::Request& req) {
  PageParam p;
  if (req.has_param("size")) p.size = ParseWhole(req.get_param_value("size"));
  if (req.has_param("current")) p.current = ParseWhole(req.get_param_value("current"));
  return p;
}

namespace {
// One missing or zero key drops both: size=50 without current gives limit 10 and page 1.
bool defaulted(const PageParam& p) { return !p.size || !p.current || *p.size == 0 || *p.current == 0; }
}  // namespace

std::int64_t PageParam::Limit() const { return defaulted(*this) ? 10 : *size; }

std::int64_t PageParam::Current() const { return defaulted(*this) ? 1 : *current; }

// Size 10 and current 3 give 20; a negative product, as from current -1, becomes 0.
std::int64_t PageParam::Offset() const {
  if (defaulted(*this)) return 0;
  std::int64_t prev = 0, off = 0;
  if (__builtin_sub_overflow(*current, 1, &prev) || __builtin_mul_overflow(*size, prev, &off)) {
    // Beyond any table: an empty page rather than a wrapped offset.
    bool negative = (*size < 0) != (*current < 1);
    // The signs of the two factors tell which end the product ran past.
    return negative ? 0 : std::numeric_limits<std::int64_t>::max();
  }
  return off < 0 ? 0 : off;
}

}  // namespace velmora::kb::api
