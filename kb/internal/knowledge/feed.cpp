#include "internal/knowledge/feed.hpp"

#include "internal/db/session.hpp"
#include "internal/knowledge/feed_parse.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

constexpr const char* kColumns =
    "id, knowledge_base_id, url, title, description, interval_minutes, last_fetched_at, last_status, last_error, "
    "consecutive_failures, enabled, created_at";

Feed read_row(const db::Stmt& s) {
  Feed f;
  f.id = s.text(0);
  f.knowledge_base_id = s.text(1);
  f.url = s.text(2);
  f.title = s.text(3);
  f.description = s.text(4);
  f.interval_minutes = s.integer(5);
  if (!s.is_null(6)) f.last_fetched_at = parse_time(s.text(6));
  f.last_status = s.text(7);
  f.last_error = s.text(8);
  f.consecutive_failures = s.integer(9);
  f.enabled = s.integer(10) == 1;
  f.created_at = parse_time(s.text(11));
  return f;
}

std::string trimmed(const std::string& s) { return std::string(trim_unicode_space(s)); }

std::optional<std::string> null_if_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

bool Feed::DueAt(const Timestamp& now) const {
  if (!last_fetched_at) return true;
  std::int64_t minutes = interval_minutes > 0 ? interval_minutes : 60;
  for (std::int64_t i = 0; i < std::min<std::int64_t>(consecutive_failures, 6); ++i) minutes *= 2;
  Timestamp due = *last_fetched_at;
  due.unix_seconds += minutes * 60;
  return !(now < due);
}

void to_json(nlohmann::ordered_json& j, const Feed& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["knowledge_base_id"] = f.knowledge_base_id;
  j["url"] = f.url;
  if (!f.title.empty()) j["title"] = f.title;
  if (!f.description.empty()) j["description"] = f.description;
  j["interval_minutes"] = f.interval_minutes;
  if (f.last_fetched_at) j["last_fetched_at"] = format_rfc3339(*f.last_fetched_at);
  if (!f.last_status.empty()) j["last_status"] = f.last_status;
  if (!f.last_error.empty()) j["last_error"] = f.last_error;
  j["consecutive_failures"] = f.consecutive_failures;
  j["enabled"] = f.enabled;
  j["created_at"] = format_rfc3339(f.created_at);
}

void to_json(nlohmann::ordered_json& j, const FetchFeedResult& r) {
  nlohmann::ordered_json imported = nlohmann::ordered_json::array();
  for (const auto& a : r.imported) imported.push_back(a);
  j = nlohmann::ordered_json{{"feed", r.feed}, {"imported", std::move(imported)}, {"skipped", r.skipped}};
}

Result<Feed> FeedRepo::Create(const CancellationToken& ctx, const std::string& knowledge_base_id,
                              const std::string& url, const std::string& title, const std::string& description,
                              std::int64_t interval_minutes) {
  if (knowledge_base_id.empty()) return fail("knowledge_base_id is required");
  auto normalized = normalizeWebURL(url);
  if (!normalized) return fail(normalized.error());
  Feed f;
  f.id = "feed_" + uuid_v4();
  f.knowledge_base_id = knowledge_base_id;
  f.url = *normalized;
  f.title = trimmed(title);
  f.description = trimmed(description);
  f.interval_minutes = interval_minutes > 0 ? interval_minutes : 60;
  f.enabled = true;
  f.created_at = Timestamp::now();
  auto s = db::open_session(*pool_, ctx);
  if (!s) return fail(s.error().wrap("insert feed"));
  auto st = (*s)->conn().prepare(
      "INSERT INTO feeds (id, knowledge_base_id, url, title, description, interval_minutes, enabled, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 1, ?)");
  if (!st) return fail(st.error().wrap("insert feed"));
  st->bind(1, f.id)
      .bind(2, f.knowledge_base_id)
      .bind(3, f.url)
      .bind(4, null_if_empty(f.title))
      .bind(5, null_if_empty(f.description))
      .bind(6, f.interval_minutes)
      .bind(7, format_db_time(f.created_at));
  if (auto r = st->exec(); !r) return fail(r.error().wrap("insert feed"));
  return f;
}

Result<Feed> FeedRepo::Get(const CancellationToken& ctx, const std::string& id) {
  auto s = db::open_session(*pool_, ctx);
  if (!s) return fail(s.error().wrap("scan feed"));
  auto st = (*s)->conn().prepare(std::string("SELECT ") + kColumns + " FROM feeds WHERE id = ?");
  if (!st) return fail(st.error().wrap("scan feed"));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error().wrap("scan feed"));
  if (!*row) return fail(ErrFeedNotFound);
  return read_row(*st);
}

Result<std::pair<std::vector<Feed>, std::int64_t>> FeedRepo::List(const CancellationToken& ctx,
                                                                  const std::string& knowledge_base_id,
                                                                  std::int64_t limit, std::int64_t offset) {
  if (limit <= 0) limit = 10;
  auto s = db::open_session(*pool_, ctx);
  if (!s) return fail(s.error().wrap("count feeds"));
  std::int64_t total = 0;
  {
    auto st = (*s)->conn().prepare("SELECT COUNT(*) FROM feeds WHERE knowledge_base_id = ?");
    if (!st) return fail(st.error().wrap("count feeds"));
    st->bind(1, knowledge_base_id);
    auto row = st->step();
    if (!row) return fail(row.error().wrap("count feeds"));
    total = st->integer(0);
  }
  auto st = (*s)->conn().prepare(std::string("SELECT ") + kColumns +
                                 " FROM feeds WHERE knowledge_base_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?");
  if (!st) return fail(st.error().wrap("query feeds"));
  st->bind(1, knowledge_base_id).bind(2, limit).bind(3, offset < 0 ? 0 : offset);
  std::vector<Feed> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error().wrap("scan feed row"));
    if (!*row) break;
    out.push_back(read_row(*st));
  }
  return std::make_pair(std::move(out), total);
}

Result<std::vector<Feed>> FeedRepo::ListDue(const CancellationToken& ctx, const Timestamp& now) {
  auto s = db::open_session(*pool_, ctx);
  if (!s) return fail(s.error().wrap("query due feeds"));
  auto st = (*s)->conn().prepare(std::string("SELECT ") + kColumns + " FROM feeds WHERE enabled = 1");
  if (!st) return fail(st.error().wrap("query due feeds"));
  std::vector<Feed> due;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error().wrap("scan due feed"));
    if (!*row) break;
    Feed f = read_row(*st);
    if (f.DueAt(now)) due.push_back(std::move(f));
  }
  return due;
}

Status FeedRepo::Delete(const CancellationToken& ctx, const std::string& id) {
  auto s = db::open_session(*pool_, ctx);
  if (!s) return fail(s.error().wrap("delete feed"));
  auto st = (*s)->conn().prepare("DELETE FROM feeds WHERE id = ?");
  if (!st) return fail(st.error().wrap("delete feed"));
  st->bind(1, id);
  auto n = st->exec();
  if (!n) return fail(n.error().wrap("delete feed"));
  if (*n == 0) return fail(ErrFeedNotFound);
  return {};
}

Result<Feed> FeedRepo::SetEnabled(const CancellationToken& ctx, const std::string& id, bool enabled) {
  {
    auto s = db::open_session(*pool_, ctx);
    if (!s) return fail(s.error().wrap("update feed enabled"));
    auto st = (*s)->conn().prepare("UPDATE feeds SET enabled = ? WHERE id = ?");
    if (!st) return fail(st.error().wrap("update feed enabled"));
    st->bind(1, enabled ? 1 : 0).bind(2, id);
    auto n = st->exec();
    if (!n) return fail(n.error().wrap("update feed enabled"));
    if (*n == 0) return fail(ErrFeedNotFound);
  }
  return Get(ctx, id);
}

void FeedRepo::markFailed(const std::string& id, const Error& e) {
  // Recorded even when the fetch was cancelled: the attempt happened.
  auto conn = pool_->acquire();
  if (!conn) return;
  auto st = (*conn)->prepare(
      "UPDATE feeds SET last_fetched_at = ?, last_status = 'failed', last_error = ?, "
      "consecutive_failures = consecutive_failures + 1 WHERE id = ?");
  if (!st) return;
  st->bind(1, format_db_time(Timestamp::now())).bind(2, e.text()).bind(3, id);
  (void)st->exec();
}

Status FeedRepo::markOK(const CancellationToken& ctx, const std::string& id, const std::string& title,
                        const std::string& description) {
  auto s = db::open_session(*pool_, ctx);
  if (!s) return fail(s.error().wrap("update feed"));
  auto st = (*s)->conn().prepare(
      "UPDATE feeds SET title = CASE WHEN ? = '' THEN title ELSE ? END, "
      "description = CASE WHEN ? = '' THEN description ELSE ? END, last_fetched_at = ?, last_status = 'ok', "
      "last_error = NULL, consecutive_failures = 0 WHERE id = ?");
  if (!st) return fail(st.error().wrap("update feed"));
  st->bind(1, title).bind(2, title).bind(3, description).bind(4, description);
  st->bind(5, format_db_time(Timestamp::now())).bind(6, id);
  if (auto r = st->exec(); !r) return fail(r.error().wrap("update feed"));
  return {};
}

Result<FetchFeedResult> FeedRepo::FetchNow(const CancellationToken& ctx, const std::string& id,
                                           document::SplitConfig split) {
  auto feed = Get(ctx, id);
  if (!feed) return fail(feed.error());
  // The fetcher's time limit bounds the download and the parse and split
  // of every entry; the caller's token (the scheduler's per-feed limit)
  // bounds the whole.
  CancellationToken content_ctx = ctx.with_timeout(fetcher_.timeout());
  // A fetch stopped by its token is an attempt that failed, whichever step
  // noticed it, so that the back-off of the due rule applies to it.
  auto stopped = [&](const Error& e) {
    if (ctx.is_cancelled() || ctx.deadline_passed()) markFailed(id, e);
    return fail(e);
  };
  auto page = fetcher_.Fetch(ctx, feed->url);
  if (!page) {
    Error e = page.error().wrap("fetch feed");
    markFailed(id, e);
    return fail(e);
  }
  auto parsed = parseFeed(feedDocumentUTF8(*page));
  if (!parsed) {
    markFailed(id, parsed.error());
    return fail(parsed.error());
  }
  FetchFeedResult result;
  for (const feedItem& item : parsed->Items) {
    std::string guid = item.GUID.empty() ? item.Link : item.GUID;
    auto exists = articles_.ExistsBySource(ctx, feed->id, guid, item.Link);
    if (!exists) return stopped(exists.error());
    if (*exists) {
      ++result.skipped;
      continue;
    }
    auto [content, type] = normalizeFeedContent(item.Content);
    ImportInput in;
    in.KnowledgeBaseID = feed->knowledge_base_id;
    in.Title = item.Title;
    in.Content = std::move(content);
    in.ContentType = std::move(type);
    in.ChunkSize = split.chunk_size;
    in.ChunkOverlap = split.chunk_overlap;
    in.FeedID = feed->id;
    in.SourceURL = item.Link;
    in.SourceGUID = guid;
    in.PublishedAt = item.PublishedAt;
    in.Tags = item.Tags;
    in.ContentCtx = content_ctx;
    ImportResult r = articles_.Import(ctx, std::move(in));
    if (r.error) {
      if (r.error->is(ErrDuplicateContent)) {
        ++result.skipped;
        continue;
      }
      markFailed(id, *r.error);
      return fail(*r.error);
    }
    result.imported.push_back(std::move(*r.article));
  }
  if (auto ok = markOK(ctx, id, parsed->Title, parsed->Description); !ok) return stopped(ok.error());
  auto again = Get(ctx, id);
  if (!again) return fail(again.error());
  result.feed = std::move(*again);
  return result;
}

std::pair<std::string, std::string> normalizeFeedContent(const std::string& content) {
  std::string t = trimmed(content);
  if (t.empty()) return {"empty feed item", "text"};
  if (t.find('<') != std::string::npos && t.find('>') != std::string::npos)
    return {"<html><body>" + t + "</body></html>", "html"};
  return {t, "text"};
}

std::string feedDocumentUTF8(const FetchedPage& page) {
  if (page.decided_by == SniffSource::BOM || page.decided_by == SniffSource::ContentType) return page.Body;
  if (auto declared = xmlDeclarationEncoding(page.raw)) return decodeToUTF8(page.raw, *declared);
  return page.Body;
}

}  // namespace velmora::kb::knowledge
