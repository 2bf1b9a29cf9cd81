/*
 * Keeps a history of generation calls in the generations table and renders its records and
 * statistics as JSON. Record completes a row with defaults, a derived total and shortened texts
 * before inserting it. List and Stats read rows back through the same buildWhere, so a time bound
 * means the same in both. Each call takes its own connection from the pool, and filter values are
 * bound to placeholders rather than written into the SQL.
 */
#include <fmt/format.h>

#include "internal/generation/history.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/random.hpp"

namespace velmora::kb::generation {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::size_t kPreviewChars = 240;

// The order here is the order read_row reads by position, so the two must change together.
// COALESCE turns a NULL text into "", the counterpart of null_if_empty on insertion.
constexpr const char* kColumns =
    "id, COALESCE(knowledge_base_id, ''), type, COALESCE(platform, ''), COALESCE(provider, ''),"
    " COALESCE(model, ''), prompt_tokens, completion_tokens, total_tokens, cost_usd, cost_estimated,"
    " latency_ms, status, error_code, COALESCE(error_message, ''), COALESCE(topic, ''),"
    " COALESCE(output_preview, ''), created_at";

std::optional<std::string> null_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Indexes start at 0 and follow kColumns, from id at 0 to created_at at 17; a column inserted in
// the middle shifts all those after it.
Record read_row(const db::Stmt& s) {
  Record r;
  r.id = s.text(0);
  r.knowledge_base_id = s.text(1);
  r.type = s.text(2);
  r.platform = s.text(3);
  r.provider = s.text(4);
  r.model = s.text(5);
  r.prompt_tokens = s.integer(6);
  r.completion_tokens = s.integer(7);
  r.total_tokens = s.integer(8);
  r.cost_usd = s.real(9);
  r.cost_estimated = s.integer(10) != 0;
  r.latency_ms = s.integer(11);
  r.status = s.text(12);
  r.error_code = s.integer(13);
  r.error_message = s.text(14);
  r.topic = s.text(15);
  r.output_preview = s.text(16);
  r.created_at = parse_time(s.text(17));
  return r;
}

// False for an empty text, and signs are not accepted, so ParseSince passes only plain digits to
// std::stoll.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Optional texts are left out when empty and error_code when 0, while the token counts, cost and
// latency are written even when 0. The ordered JSON type keeps insertion order, so the order of
// these assignments is the order of the output.
void to_json(OJson& j, const Record& r) {
  j = OJson::object();
  j["id"] = r.id;
  if (!r.knowledge_base_id.empty()) j["knowledge_base_id"] = r.knowledge_base_id;
  j["type"] = r.type;
  if (!r.platform.empty()) j["platform"] = r.platform;
  if (!r.provider.empty()) j["provider"] = r.provider;
  if (!r.model.empty()) j["model"] = r.model;
  j["prompt_tokens"] = r.prompt_tokens;
  j["completion_tokens"] = r.completion_tokens;
  j["total_tokens"] = r.total_tokens;
  j["cost_usd"] = r.cost_usd;
  j["cost_estimated"] = r.cost_estimated;
  j["latency_ms"] = r.latency_ms;
  j["status"] = r.status;
  if (r.error_code != 0) j["error_code"] = r.error_code;
  if (!r.error_message.empty()) j["error_message"] = r.error_message;
  if (!r.topic.empty()) j["topic"] = r.topic;
  if (!r.output_preview.empty()) j["output_preview"] = r.output_preview;
  j["created_at"] = format_rfc3339(r.created_at);
}

void to_json(OJson& j, const StatsSummary& s) {
  // by_type starts as null and stays so when there are no groups; readers get null then, not an
  // empty array.
  j = OJson{{"total", s.total},
            {"failed_total", s.failed_total},
            {"cost_usd", s.cost_usd},
            {"total_tokens", s.total_tokens},
            {"by_type", nullptr}};
  if (s.by_type.empty()) return;
  j["by_type"] = OJson::array();
  for (const auto& t : s.by_type) {
    j["by_type"].push_back(OJson{{"type", t.type},
                                 {"count", t.count},
                                 {"prompt_tokens", t.prompt_tokens},
                                 {"completion_tokens", t.completion_tokens},
                                 {"total_tokens", t.total_tokens},
                                 {"cost_usd", t.cost_usd},
                                 {"avg_latency_ms", t.avg_latency_ms},
                                 {"failed_count", t.failed_count}});
  }
}

// The limit is counted by utf8_count, not in bytes. A cut text gains the ellipsis on top of the
// 240, and cutting it again gives the same text.
std::string Preview(std::string_view text) {
  if (llm::utf8_count(text) <= kPreviewChars) return std::string(text);
  return llm::utf8_prefix(text, kPreviewChars) + "…";
}

// Builds the clause and its arguments in step, so the n-th argument belongs to the n-th
// placeholder. With type and status set, the clause is " WHERE type = ? AND status = ?" with those
// two values. The leading space lets callers append it straight to the table name, and no filter
// gives an empty clause.
std::pair<std::string, std::vector<std::string>> buildWhere(const Filter& f) {
  std::vector<std::string> conds, args;
  auto add = [&](const char* cond, const std::string& v) {
    conds.emplace_back(cond);
    args.push_back(v);
  };
  if (!f.knowledge_base_id.empty()) add("knowledge_base_id = ?", f.knowledge_base_id);
  if (!f.type.empty()) add("type = ?", f.type);
  if (!f.status.empty()) add("status = ?", f.status);
  // The bound is formatted by the same function that Record uses for created_at, so the comparison
  // is between values of one format.
  if (f.since) add("created_at >= ?", format_db_time(*f.since));
  if (conds.empty()) return {"", {}};
  std::string where = " WHERE " + conds[0];
  for (size_t i = 1; i < conds.size(); ++i) where += " AND " + conds[i];
  return {where, args};
}

// Accepts either a count of seconds back from now, so that "3600" means an hour ago, or an
// absolute time. Anything else gives nullopt, as does a count of 0.
std::optional<Timestamp> ParseSince(std::string_view text, Timestamp now) {
  if (all_digits(text)) {
    // Twelve digits are at most 999999999999, which fits std::int64_t, so std::stoll cannot
    // overflow. Leading zeros count towards the limit.
    if (text.size() > 12) return std::nullopt;  // beyond any reachable past
    std::int64_t secs = std::stoll(std::string(text));
    if (secs <= 0) return std::nullopt;
    now.unix_seconds -= secs;
    return now;
  }
  // RFC 3339 only: "T" and a zone ("Z" or a numeric offset) are required.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
  char last = text.back();
  // A numeric offset such as +02:00 takes six characters, so its sign is sixth from the end, and
  // the 19 characters of date and time before it make at least 25.
  bool zone = last == 'Z' || last == 'z' ||
              (text.size() >= 25 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-'));
  if (!zone) return std::nullopt;
  std::string t(text);
  // Lower-case "t" and "z" are accepted above and raised to upper case before parsing.
  t[10] = 'T';
  if (t.back() == 'z') t.back() = 'Z';
  Timestamp ts = parse_time(t);
  // A zero time is taken as the sign of a failed parse.
  if (ts.is_zero()) return std::nullopt;
  return ts;
}

// Works on its own copy and returns it, so the caller learns the generated id, the time and the
// shortened texts. The total is recomputed from the two token counts whatever the caller had set.
// Inside Repo the plain name Record means this method, hence the qualified type.
Result<Record> Repo::Record(generation::Record r) {
  if (r.type.empty()) return fail("type is required");
  if (r.id.empty()) r.id = "gen_" + uuid_v4();
  if (r.created_at.is_zero()) r.created_at = Timestamp::now();
  if (r.status.empty()) r.status = "ok";
  r.total_tokens = r.prompt_tokens + r.completion_tokens;
  r.topic = Preview(r.topic);
  r.output_preview = Preview(r.output_preview);

  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("insert generation"));
  auto st = (*conn)->prepare(
      "INSERT INTO generations (id, knowledge_base_id, type, platform, provider, model, prompt_tokens,"
      " completion_tokens, total_tokens, cost_usd, cost_estimated, latency_ms, status, error_code,"
      " error_message, topic, output_preview, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?)");
  if (!st) return fail(st.error().wrap("insert generation"));
  // Bind positions start at 1 and follow the column list of the INSERT, one lower than that in no
  // case: id is 1 and created_at is 18.
  st->bind(1, r.id)
      .bind(2, null_if_empty(r.knowledge_base_id))
      .bind(3, r.type)
      .bind(4, null_if_empty(r.platform))
      .bind(5, null_if_empty(r.provider))
      .bind(6, null_if_empty(r.model))
      .bind(7, r.prompt_tokens)
      .bind(8, r.completion_tokens)
      .bind(9, r.total_tokens)
      .bind(10, r.cost_usd)
      .bind(11, std::int64_t{r.cost_estimated ? 1 : 0})
      .bind(12, r.latency_ms)
      .bind(13, r.status)
      .bind(14, r.error_code)
      .bind(15, null_if_empty(r.error_message))
      .bind(16, null_if_empty(r.topic))
      .bind(17, null_if_empty(r.output_preview))
      .bind(18, format_db_time(r.created_at));
  if (auto e = st->exec(); !e) return fail(e.error().wrap("insert generation"));
  return r;
}

// Returns one page, newest first, with the number of all rows that match the filter, not just
// those on the page. A limit of 0 or less becomes 20 and a negative offset becomes 0.
Result<std::pair<std::vector<Record>, std::int64_t>> Repo::List(const Filter& f, std::int64_t limit,
                                                                std::int64_t offset) {
  if (limit <= 0) limit = 20;
  if (offset < 0) offset = 0;
  auto [where, args] = buildWhere(f);
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("count generations"));
  std::int64_t total = 0;
  {
    // The block ends this statement's life before the page query is prepared on the same
    // connection.
    auto st = (*conn)->prepare("SELECT COUNT(*) FROM generations" + where);
    if (!st) return fail(st.error().wrap("count generations"));
    for (size_t i = 0; i < args.size(); ++i) st->bind(static_cast<int>(i + 1), args[i]);
    // COUNT(*) without GROUP BY yields exactly one row, so only an error needs checking.
    auto row = st->step();
    if (!row) return fail(row.error().wrap("count generations"));
    total = st->integer(0);
  }
  auto st = (*conn)->prepare(std::string("SELECT ") + kColumns + " FROM generations" + where +
                             " ORDER BY created_at DESC LIMIT ? OFFSET ?");
  if (!st) return fail(st.error().wrap("query generations"));
  // LIMIT and OFFSET come after the filter's placeholders: with two filter values they are bound
  // at 3 and 4.
  int i = 1;
  for (const auto& a : args) st->bind(i++, a);
  st->bind(i, limit);
  st->bind(i + 1, offset);
  std::vector<generation::Record> rows;
  while (true) {
    auto row = st->step();
    // Two different outcomes: an empty result is an error, while a false value marks the end of
    // the rows.
    if (!row) return fail(row.error().wrap("scan generation"));
    if (!*row) break;
    rows.push_back(read_row(*st));
  }
  return std::pair{std::move(rows), total};
}

// Lets the database group by type and adds the groups up for the overall figures, so both come
// from one query. A type without rows in the period does not appear, and the order of the types is
// left to the database.
Result<StatsSummary> Repo::Stats(std::optional<Timestamp> since) {
  Filter f;
  f.since = since;
  auto [where, args] = buildWhere(f);
  auto conn = pool_->acquire();
  if (!conn) return fail(conn.error().wrap("stats by type"));
  auto st = (*conn)->prepare(
      "SELECT type, COUNT(*), COALESCE(SUM(prompt_tokens), 0), COALESCE(SUM(completion_tokens), 0),"
      " COALESCE(SUM(total_tokens), 0), COALESCE(SUM(cost_usd), 0), COALESCE(AVG(latency_ms), 0),"
      " COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) FROM generations" +
      where + " GROUP BY type");
  if (!st) return fail(st.error().wrap("stats by type"));
  for (size_t i = 0; i < args.size(); ++i) st->bind(static_cast<int>(i + 1), args[i]);
  StatsSummary s;
  while (true) {
    auto row = st->step();
    // A failure before the first group has been read is reported as the query's, a later one as
    // the scan's.
    if (!row) return fail(row.error().wrap(s.by_type.empty() ? "stats by type" : "scan stats"));
    if (!*row) break;
    StatsByType t{st->text(0),    st->integer(1), st->integer(2), st->integer(3),
                  st->integer(4), st->real(5),    st->real(6),    st->integer(7)};
    s.total += t.count;
    s.failed_total += t.failed_count;
    s.cost_usd += t.cost_usd;
    s.total_tokens += t.total_tokens;
    s.by_type.push_back(std::move(t));
  }
  return s;
}

}  // namespace velmora::kb::generation
