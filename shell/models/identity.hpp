/*
 * Plain records paired with tables of their JSON keys: the structs come first, and VELMORA_RECORD
 * then ties their members to keys of the same name. The tables must follow the structs, as they
 * take pointers to members of complete types. A new member needs a line in both halves to take
 * part in the JSON form.
 */
#pragma once
// What stands behind a publish detail entry: the works offered as its
// identity, the identity the user binds, the metric history and the runs
// of the backend's jobs.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct IdentityCandidate {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> record_info_id;
  std::string work_id;
  std::optional<std::string> work_url;
  std::int64_t confidence = 0;
  std::string source;
  // Two separate flags; nothing in the record ties one to the other.
  bool verifiable = false;
  bool verified = false;
};

// The argument `request` of bind_record_identity, sent unchanged as the body.
struct IdentityBindRequest {
  std::string work_id;
  // A plain string, while IdentityCandidate::work_url may be absent: code that fills a request
  // from a candidate has to settle that case first.
  std::string work_url;
  // Starts at 0 and so cannot show "not set", unlike the optional id of a candidate.
  std::int64_t candidate_id = 0;
  bool ack_unverified = false;
  // Goes out as 0 unless the caller sets it.
  std::int64_t expected_version = 0;
};

struct MetricHistoryPoint {
  std::string timestamp;
  // The counts are optional so that a missing metric stays distinct from a count of 0.
  std::optional<std::int64_t> read_num;
  std::optional<std::int64_t> comment_num;
  std::optional<std::int64_t> share_num;
  std::optional<std::int64_t> collect_num;
  std::optional<std::int64_t> like_num;
};

struct SyncAttempt {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> record_info_id;
  std::optional<std::string> platform;
  std::optional<std::string> job_type;
  // The one member of this record declared with `field`; the others are `opt` or `dflt`.
  std::string outcome;
  // Declared with `dflt`, like scan_exhausted and duration_ms, so a 0 here may also stand for a
  // missing key.
  std::int64_t pages_scanned = 0;
  bool scan_exhausted = false;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error_kind;
  std::optional<std::string> error_code;
  std::optional<std::int64_t> http_status;
  std::optional<std::string> message;
  std::optional<std::string> attempted_at;
};

namespace json {
// Inside the macro, T is the record named as its first argument.
VELMORA_RECORD(IdentityCandidate, opt<&T::id>("id"), opt<&T::record_info_id>("record_info_id"),
               field<&T::work_id>("work_id"), opt<&T::work_url>("work_url"), field<&T::confidence>("confidence"),
               field<&T::source>("source"), field<&T::verifiable>("verifiable"), field<&T::verified>("verified"))
VELMORA_RECORD(IdentityBindRequest, field<&T::work_id>("work_id"), field<&T::work_url>("work_url"),
               field<&T::candidate_id>("candidate_id"), field<&T::ack_unverified>("ack_unverified"),
               field<&T::expected_version>("expected_version"))
VELMORA_RECORD(MetricHistoryPoint, field<&T::timestamp>("timestamp"), opt<&T::read_num>("read_num"),
               opt<&T::comment_num>("comment_num"), opt<&T::share_num>("share_num"),
               opt<&T::collect_num>("collect_num"), opt<&T::like_num>("like_num"))
VELMORA_RECORD(SyncAttempt, opt<&T::id>("id"), opt<&T::record_info_id>("record_info_id"), opt<&T::platform>("platform"),
               opt<&T::job_type>("job_type"), field<&T::outcome>("outcome"), dflt<&T::pages_scanned>("pages_scanned"),
               dflt<&T::scan_exhausted>("scan_exhausted"), dflt<&T::duration_ms>("duration_ms"),
               opt<&T::error_kind>("error_kind"), opt<&T::error_code>("error_code"),
               opt<&T::http_status>("http_status"), opt<&T::message>("message"), opt<&T::attempted_at>("attempted_at"))
}  // namespace json

}  // namespace velmora::shell
