/*
 * Plain records of counters, each tied to its JSON keys by a VELMORA_RECORD entry at the end. The
 * small records nest as members in two larger ones, one for the dashboard and one for the
 * overview, which share the record of reading figures. Nothing is computed or cross-checked here.
 */
#pragma once
// The dashboard and overview figures, relayed as the backend computes them.
// Every key has a default (0, the empty text, a record of zeros, an empty
// list); a null fails.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct ArticleDash {
  std::int64_t count = 0;
  std::int64_t published = 0;
  std::int64_t new_week = 0;
  std::int64_t pub_week = 0;
};

struct AccountDash {
  std::int64_t count = 0;
  std::int64_t logged = 0;
  std::int64_t plat_count = 0;
};

struct PublishDash {
  std::int64_t count = 0;
  std::int64_t success = 0;
  std::int64_t part_success = 0;
  std::int64_t failed = 0;
};

// Used by both DashboardData and OverviewData, so a key added or renamed here changes both.
struct RecordDash {
  std::int64_t read_num = 0;
  std::int64_t comment_num = 0;
  std::int64_t share_num = 0;
  std::int64_t collect_num = 0;
  std::int64_t like_num = 0;
};

// Repeats the five counters of RecordDash instead of nesting it, so they lie flat beside `date`; a
// new counter must be added to each by hand.
struct ChartData {
  // Kept as text and not parsed, so no date format is enforced here.
  std::string date;
  std::int64_t read_num = 0;
  std::int64_t comment_num = 0;
  std::int64_t share_num = 0;
  std::int64_t collect_num = 0;
  std::int64_t like_num = 0;
};

struct DashboardData {
  ArticleDash article_data;
  AccountDash account_data;
  PublishDash publish_data;
  RecordDash record_data;
};

struct OverviewData {
  RecordDash record_data;
  // An absent list and an empty one both end up empty and can't be told apart afterwards.
  std::vector<ChartData> chart_data;
};

namespace json {
// A member needs an entry here as well as in its struct to be read or written. For example,
// {"count":3} gives count 3 and leaves the other three at 0.
VELMORA_RECORD(ArticleDash, dflt<&T::count>("count"), dflt<&T::published>("published"), dflt<&T::new_week>("new_week"),
               dflt<&T::pub_week>("pub_week"))
VELMORA_RECORD(AccountDash, dflt<&T::count>("count"), dflt<&T::logged>("logged"), dflt<&T::plat_count>("plat_count"))
VELMORA_RECORD(PublishDash, dflt<&T::count>("count"), dflt<&T::success>("success"),
               dflt<&T::part_success>("part_success"), dflt<&T::failed>("failed"))
VELMORA_RECORD(RecordDash, dflt<&T::read_num>("read_num"), dflt<&T::comment_num>("comment_num"),
               dflt<&T::share_num>("share_num"), dflt<&T::collect_num>("collect_num"), dflt<&T::like_num>("like_num"))
VELMORA_RECORD(ChartData, dflt<&T::date>("date"), dflt<&T::read_num>("read_num"), dflt<&T::comment_num>("comment_num"),
               dflt<&T::share_num>("share_num"), dflt<&T::collect_num>("collect_num"), dflt<&T::like_num>("like_num"))
VELMORA_RECORD(DashboardData, dflt<&T::article_data>("article_data"), dflt<&T::account_data>("account_data"),
               dflt<&T::publish_data>("publish_data"), dflt<&T::record_data>("record_data"))
VELMORA_RECORD(OverviewData, dflt<&T::record_data>("record_data"), dflt<&T::chart_data>("chart_data"))
}  // namespace json

}  // namespace velmora::shell
