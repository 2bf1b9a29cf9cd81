/*
 * Converts between Timestamp and its text forms. Both writers share one formatter that splits the
 * seconds into a UTC calendar date and time, differing only in separator and zone suffix. The
 * parser goes the other way, subtracting any offset so that the result is UTC, and answers
 * malformed input with the zero time instead of an error.
 */
#include "internal/db/timestamp.hpp"

#include <chrono>
#include <cstdio>

namespace velmora::kb {

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil to_civil(std::int64_t unix_seconds) {
  using namespace std::chrono;
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 need flooring: -1 gives day 0 and rest
  // -1, which becomes day -1 and 86399, that is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {int(ymd.year()),      unsigned(ymd.month()),     unsigned(ymd.day()),
          unsigned(rem / 3600), unsigned(rem % 3600 / 60), unsigned(rem % 60)};
}

// Trims trailing zeros: 500000000 becomes ".500000000", then ".5". The early return for zero
// guarantees that a nonzero digit ends the trimming.
std::string fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09u", nanos);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string format(const Timestamp& t, char sep, const char* zone) {
  Civil c = to_civil(t.unix_seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02u:%02u:%02u", c.year, c.month, c.day, sep, c.hour, c.minute,
                c.second);
  return std::string(buf) + fraction(t.nanos) + zone;
}

// Reads exactly n digits; on false, out may hold a partial value.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  Timestamp t;
  t.unix_seconds = ns / 1000000000;
  t.nanos = static_cast<std::uint32_t>(ns % 1000000000);
  return t;
}

std::string format_db_time(const Timestamp& t) { return format(t, ' ', "+00:00"); }
std::string format_rfc3339(const Timestamp& t) { return format(t, 'T', "Z"); }

Timestamp parse_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length check precedes the direct indexing, and digits checks its own bounds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return {};
  }
  size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::uint32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, without rounding. For ".25" the sum is 2 *
      // 100000000 + 5 * 10000000 = 250000000.
      if (pos - start < 9) {
        nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return {};
  }
  std::int64_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos++;
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
      int oh, om;
      if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om)) return {};
      // The offset is subtracted below: 12:00 at "+02:00" gives 7200 and so 10:00 UTC.
      offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    } else {
      return {};
    }
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // Second 60 is accepted for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the next
  // day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return {};
  Timestamp t;
  t.unix_seconds = sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + sec - offset;
  t.nanos = nanos;
  return t;
}

}  // namespace velmora::kb
