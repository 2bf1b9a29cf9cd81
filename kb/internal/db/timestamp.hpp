#pragma once
// Timestamps of the service: stored as "2006-01-02 15:04:05.999999999+00:00"
// (no point when the fraction is zero), written in JSON as RFC 3339 with "Z".
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::kb {

struct Timestamp {
  // Seconds since 1970-01-01 UTC; the zero time is 0001-01-01 00:00:00 UTC.
  std::int64_t unix_seconds = kZeroSeconds;
  std::uint32_t nanos = 0;

  static constexpr std::int64_t kZeroSeconds = -62135596800;
  static Timestamp now();
  bool is_zero() const { return unix_seconds == kZeroSeconds && nanos == 0; }
  auto operator<=>(const Timestamp&) const = default;
};

// Database text form (UTC, offset +00:00).
std::string format_db_time(const Timestamp& t);
// RFC 3339 with up to nine fraction digits and "Z".
std::string format_rfc3339(const Timestamp& t);
// Accepts the database form, CURRENT_TIMESTAMP's form and RFC 3339 ("T",
// optional fraction, offset or "Z"); no offset means UTC; anything else is
// the zero time.
Timestamp parse_time(std::string_view text);

inline void to_json(nlohmann::json& j, const Timestamp& t) { j = format_rfc3339(t); }
inline void to_json(nlohmann::ordered_json& j, const Timestamp& t) { j = format_rfc3339(t); }

}  // namespace velmora::kb
