/*
 * Describes each relayed record twice: as a struct of optionals and as a declaration that pairs
 * its members with JSON keys. The two status enums are matched to their texts by name tables, and
 * RecordInfo holds one of each, so its identity and metrics parts have separate states.
 * RecordListResponse carries PublishRecord entries and a pager. A change to a member or a state
 * has to be made in both places.
 */
#pragma once
// Publish records, the record list page, and the per-account detail entries
// with the states of their identity and metrics jobs. Everything here is
// optional and written as null when none: the shell relays these records.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/models/json/record.hpp"
#include "shell/models/json/text_enum.hpp"

namespace velmora::shell {

// Same order as the names table below: RetryWait is value 2 and names[2] is "RETRY_WAIT". A state
// inserted in one list only would shift the texts of those after it.
enum class IdentityStatus { Pending, Resolving, RetryWait, Confirmed, Ambiguous, ManualRequired, Unsupported, Unknown };

// Numbered apart from IdentityStatus: RetryWait is 5 here and 2 there, so a state must not be
// carried from one enum to the other by its number.
enum class MetricsStatus {
  WaitingId,
  Due,
  Syncing,
  Fresh,
  Stale,
  RetryWait,
  AuthRequired,
  RateLimited,
  NotVisible,
  DeletedOrPrivate,
  SchemaError,
  Unsupported,
  Unknown
};

struct PublishRecord {
  std::optional<std::int64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::int64_t> content_id;
  // Held in eight unsigned bits, as is status, so only 0 to 255 fits.
  std::optional<std::uint8_t> publish_type;
  std::optional<std::uint8_t> status;
  std::optional<std::string> since;
};

// The record list's pager ("struct Pager"), unlike the article list's.
struct RecordPager {
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> current;
};

struct RecordListResponse {
  // platform_items_from_raw gives the empty list for none, but here none is written as null and an
  // empty list as [], so the two must not be merged.
  std::optional<std::vector<PublishRecord>> list;  // none stays apart from []
  std::optional<RecordPager> pager;
};

struct RecordInfo {
  std::optional<std::int64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::uint8_t> publish_type;
  std::optional<std::int64_t> publish_record_id;
  std::optional<std::int64_t> account_id;
  std::optional<std::string> plat_feature;
  std::optional<std::string> canonical_work_id;
  std::optional<std::string> canonical_url;
  std::optional<IdentityStatus> identity_status;
  std::optional<std::string> identity_source;
  std::optional<std::int64_t> identity_confidence;
  std::optional<std::int64_t> identity_attempts;
  std::optional<std::string> identity_last_error_code;
  std::optional<std::string> identity_last_error;
  std::optional<std::string> identity_next_retry_at;
  std::optional<std::string> identity_confirmed_at;
  // Starts a second group shaped like the identity_ one, with its own attempts, last error and
  // next retry time.
  std::optional<MetricsStatus> metrics_status;
  std::optional<std::int64_t> metrics_attempts;
  std::optional<std::string> metrics_last_error_code;
  std::optional<std::string> metrics_last_error;
  std::optional<std::string> metrics_last_synced_at;
  std::optional<std::string> metrics_next_retry_at;
  std::optional<std::string> metrics_source;
  std::optional<std::string> metrics_schema_version;
  std::optional<bool> metrics_initialized;
  std::optional<std::string> content_fingerprint;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> publish_started_at;
  std::optional<std::string> publish_finished_at;
  std::optional<std::string> publish_attempt_id;
  std::optional<bool> sync_managed;
  std::optional<std::int64_t> version;
  std::optional<std::string> link;
  // For this and the four counts after it, none is not 0: code that adds them up has to decide
  // what a missing count means.
  std::optional<std::int64_t> read_num;
  std::optional<std::int64_t> comment_num;
  std::optional<std::int64_t> share_num;
  std::optional<std::int64_t> collect_num;
  std::optional<std::int64_t> like_num;
  std::optional<std::string> since;
  // Has three states. Testing the optional itself asks only whether a value is present, so a
  // stored false would pass; look at the contained value.
  std::optional<bool> success;
  // Kept as a parsed value of any shape. The inner type could hold a null of its own, but reading
  // turns that into none, which is written back as null.
  std::optional<nlohmann::json> setting;  // null reads as none
  std::optional<std::string> reason;
  // Being a parsed value, an object here keeps its keys in byte order, not in the order they were
  // sent.
  std::optional<nlohmann::json> account;  // null reads as none
};

namespace json {
// Both tables stand above the record declarations that use the status members, since a
// specialization has to be declared before its first use.
template <>
struct TextEnumTraits<IdentityStatus> {
  // The size is fixed: a ninth name fails to compile, but a missing one leaves an empty text in
  // the last place.
  static constexpr std::array<std::string_view, 8> names{"PENDING",   "RESOLVING",       "RETRY_WAIT",  "CONFIRMED",
                                                         "AMBIGUOUS", "MANUAL_REQUIRED", "UNSUPPORTED", "UNKNOWN"};
  // Set for the two enums here, which both end in Unknown; NotifKind, with no such entry, has it
  // off.
  static constexpr bool catch_all = true;
};
template <>
struct TextEnumTraits<MetricsStatus> {
  static constexpr std::array<std::string_view, 13> names{
      "WAITING_ID",   "DUE",           "SYNCING",      "FRESH",       "STALE",
      "RETRY_WAIT",   "AUTH_REQUIRED", "RATE_LIMITED", "NOT_VISIBLE", "DELETED_OR_PRIVATE",
      "SCHEMA_ERROR", "UNSUPPORTED",   "UNKNOWN"};
  static constexpr bool catch_all = true;
};

// The entries' order is the key order of the written text, so moving one changes the output. A
// member left out of the list still compiles but has no key.
VELMORA_RECORD(PublishRecord, opt<&T::id>("id"), opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
               opt<&T::content_id>("content_id"), opt<&T::publish_type>("publish_type"), opt<&T::status>("status"),
               opt<&T::since>("since"))
VELMORA_RECORD_NAMED(RecordPager, "Pager", opt<&T::total>("total"), opt<&T::size>("size"), opt<&T::current>("current"))
VELMORA_RECORD(RecordListResponse, opt<&T::list>("list"), opt<&T::pager>("pager"))
VELMORA_RECORD(
    RecordInfo, opt<&T::id>("id"), opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
    opt<&T::publish_type>("publish_type"), opt<&T::publish_record_id>("publish_record_id"),
    opt<&T::account_id>("account_id"), opt<&T::plat_feature>("plat_feature"),
    opt<&T::canonical_work_id>("canonical_work_id"), opt<&T::canonical_url>("canonical_url"),
    opt<&T::identity_status>("identity_status"), opt<&T::identity_source>("identity_source"),
    opt<&T::identity_confidence>("identity_confidence"), opt<&T::identity_attempts>("identity_attempts"),
    opt<&T::identity_last_error_code>("identity_last_error_code"), opt<&T::identity_last_error>("identity_last_error"),
    opt<&T::identity_next_retry_at>("identity_next_retry_at"), opt<&T::identity_confirmed_at>("identity_confirmed_at"),
    opt<&T::metrics_status>("metrics_status"), opt<&T::metrics_attempts>("metrics_attempts"),
    opt<&T::metrics_last_error_code>("metrics_last_error_code"), opt<&T::metrics_last_error>("metrics_last_error"),
    opt<&T::metrics_last_synced_at>("metrics_last_synced_at"), opt<&T::metrics_next_retry_at>("metrics_next_retry_at"),
    opt<&T::metrics_source>("metrics_source"), opt<&T::metrics_schema_version>("metrics_schema_version"),
    opt<&T::metrics_initialized>("metrics_initialized"), opt<&T::content_fingerprint>("content_fingerprint"),
    opt<&T::scheduled_at>("scheduled_at"), opt<&T::publish_started_at>("publish_started_at"),
    opt<&T::publish_finished_at>("publish_finished_at"), opt<&T::publish_attempt_id>("publish_attempt_id"),
    opt<&T::sync_managed>("sync_managed"), opt<&T::version>("version"), opt<&T::link>("link"),
    opt<&T::read_num>("read_num"), opt<&T::comment_num>("comment_num"), opt<&T::share_num>("share_num"),
    opt<&T::collect_num>("collect_num"), opt<&T::like_num>("like_num"), opt<&T::since>("since"),
    opt<&T::success>("success"), opt<&T::setting>("setting"), opt<&T::reason>("reason"), opt<&T::account>("account"))
}  // namespace json

}  // namespace velmora::shell
