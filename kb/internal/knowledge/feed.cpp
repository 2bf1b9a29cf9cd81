/*
 * Keeps feed subscriptions in the feeds table and turns a subscription into imported articles.
 * FetchNow is the main path: it loads the row, downloads the URL, brings the body to UTF-8, parses
 * it, passes over entries already stored and imports the others. The outcome goes back into the
 * row through markOK or markFailed, whose attempt time and failure count are what DueAt reads when
 * ListDue next picks feeds.
 */
#include "internal/knowledge/feed.hpp"

#include "internal/db/query.hpp"
#include "internal/knowledge/feed_parse.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

// read_row reads these columns by position, so the order here and the indexes there must change
// together. Get, List and ListDue all build their SELECT from this list.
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
  // Left unset when NULL, because DueAt takes a missing time to mean that the feed was never
  // tried.
  if (!s.is_null(6)) f.last_fetched_at = parse_time(s.text(6));
  f.last_status = s.text(7);
  f.last_error = s.text(8);
  f.consecutive_failures = s.integer(9);
  f.enabled = s.integer(10) == 1;
  f.created_at = parse_time(s.text(11));
  return f;
}

std::string trimmed(const std::string& s) { return std::string(trim_unicode_space(s)); }

// Lets Create bind a blank title or description as no value instead of an empty string.
std::optional<std::string> null_if_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

bool Feed::DueAt(const Timestamp& now) const {
  if (!last_fetched_at) return true;
  // A stored interval of zero or less falls back to 60, as in Create. Without this, doubling zero
  // would leave the feed due on every check.
  std::int64_t minutes = interval_minutes > 0 ? interval_minutes : 60;
  // An interval of 60 after three failures gives 60 * 2 * 2 * 2 = 480 minutes. From the sixth
  // failure on, the wait stays at 64 times the interval, here 3840 minutes.
  for (std::int64_t i = 0; i < std::min<std::int64_t>(consecutive_failures, 6); ++i) minutes *= 2;
  Timestamp due = *last_fetched_at;
  due.unix_seconds += minutes * 60;
  // The feed is due at the exact second the wait ends, not one later.
  return !(now < due);
}

void to_json(nlohmann::ordered_json& j, const Feed& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["knowledge_base_id"] = f.knowledge_base_id;
  j["url"] = f.url;
  // Empty optional fields are left out of the object, so readers must expect the key to be
  // missing.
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
  // The normalized form is stored, and it is also the one FetchNow downloads.
  f.url = *normalized;
  f.title = trimmed(title);
  f.description = trimmed(description);
  f.interval_minutes = interval_minutes > 0 ? interval_minutes : 60;
  f.enabled = true;
  f.created_at = Timestamp::now();
  // The returned Feed is built in memory and not read back, so the literal 1 for enabled has to
  // agree with f.enabled above.
  auto r = db::exec(
      pool_->acquire(ctx), "insert feed",
      "INSERT INTO feeds (id, knowledge_base_id, url, title, description, interval_minutes, enabled, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
      db::Bind{f.id, f.knowledge_base_id, f.url, null_if_empty(f.title), null_if_empty(f.description),
               f.interval_minutes, format_db_time(f.created_at)});
  if (!r) return fail(r.error());
  return f;
}

Result<Feed> FeedRepo::Get(const CancellationToken& ctx, const std::string& id) {
  return db::one(pool_->acquire(ctx), "scan feed", std::string("SELECT ") + kColumns + " FROM feeds WHERE id = ?",
                 db::Bind{id}, read_row, ErrFeedNotFound);
}

Result<std::pair<std::vector<Feed>, std::int64_t>> FeedRepo::List(const CancellationToken& ctx,
                                                                  const std::string& knowledge_base_id,
                                                                  std::int64_t limit, std::int64_t offset) {
  return db::page(pool_->acquire(ctx), {"count feeds", {"query feeds", "scan feed row"}},
                  "SELECT COUNT(*) FROM feeds WHERE knowledge_base_id = ?",
                  std::string("SELECT ") + kColumns +
                      " FROM feeds WHERE knowledge_base_id = ? ORDER BY created_at DESC LIMIT ? OFFSET ?",
                  db::Bind{knowledge_base_id}, limit, offset, read_row);
}

Result<std::vector<Feed>> FeedRepo::ListDue(const CancellationToken& ctx, const Timestamp& now) {
  std::vector<Feed> due;
  // The back-off rule lives in DueAt and not in SQL, so this reads each enabled feed of every
  // knowledge base and filters the rows here.
  auto r = db::each(pool_->acquire(ctx), {"query due feeds", "scan due feed"},
                    std::string("SELECT ") + kColumns + " FROM feeds WHERE enabled = 1", db::Bind{},
                    [&](const db::Stmt& s) {
                      Feed f = read_row(s);
                      if (f.DueAt(now)) due.push_back(std::move(f));
                    });
  if (!r) return fail(r.error());
  return due;
}

Status FeedRepo::Delete(const CancellationToken& ctx, const std::string& id) {
  return db::exec_row(pool_->acquire(ctx), "delete feed", "DELETE FROM feeds WHERE id = ?", db::Bind{id},
                      ErrFeedNotFound);
}

// Changes the flag alone. The failure count and last attempt stay as they were, so a feed switched
// back on resumes its earlier back-off.
Result<Feed> FeedRepo::SetEnabled(const CancellationToken& ctx, const std::string& id, bool enabled) {
  auto r = db::exec_row(pool_->acquire(ctx), "update feed enabled", "UPDATE feeds SET enabled = ? WHERE id = ?",
                        db::Bind{enabled ? 1 : 0, id}, ErrFeedNotFound);
  if (!r) return fail(r.error());
  return Get(ctx, id);
}

// Takes no caller token, since a spent one may be the very reason for the failure. The result of
// the update is dropped, so the caller still reports the original error. The title and description
// are left alone.
void FeedRepo::markFailed(const std::string& id, const Error& e) {
  // Recorded even when the fetch was cancelled: the attempt happened.
  (void)db::exec(pool_->acquire(), "",
                 "UPDATE feeds SET last_fetched_at = ?, last_status = 'failed', last_error = ?, "
                 "consecutive_failures = consecutive_failures + 1 WHERE id = ?",
                 db::Bind{format_db_time(Timestamp::now()), e.text(), id});
}

Status FeedRepo::markOK(const CancellationToken& ctx, const std::string& id, const std::string& title,
                        const std::string& description) {
  // Title and description are each bound twice, once for the test and once for the value, so the
  // bind order must follow the placeholders. An empty value keeps what is stored, which matters
  // for Atom, where the parser sets no description. Clearing the failure count returns the feed to
  // its plain interval.
  auto r = db::exec(pool_->acquire(ctx), "update feed",
                    "UPDATE feeds SET title = CASE WHEN ? = '' THEN title ELSE ? END, "
                    "description = CASE WHEN ? = '' THEN description ELSE ? END, last_fetched_at = ?, "
                    "last_status = 'ok', last_error = NULL, consecutive_failures = 0 WHERE id = ?",
                    db::Bind{title, title, description, description, format_db_time(Timestamp::now()), id});
  if (!r) return fail(r.error());
  return {};
}

Result<FetchFeedResult> FeedRepo::FetchNow(const CancellationToken& ctx, const std::string& id,
                                           document::SplitConfig split) {
  // The enabled flag is not looked at here, so a disabled feed can still be fetched by a direct
  // call. An unknown id ends here with nothing to mark.
  auto feed = Get(ctx, id);
  if (!feed) return fail(feed.error());
  // The fetcher's time limit bounds the download and the parse and split
  // of every entry; the caller's token (the scheduler's per-feed limit)
  // bounds the whole.
  CancellationToken content_ctx = ctx.with_timeout(fetcher_.timeout());
  // A fetch stopped by its token is an attempt that failed, whichever step
  // noticed it, so that the back-off of the due rule applies to it.
  auto stopped = [&](const Error& e) {
    // An error that arrives while the token is still live is returned without counting against the
    // feed.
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
    // An entry without a GUID is identified by its link. The same value goes into the lookup below
    // and into SourceGUID, and the two must match for the next fetch to recognise the entry.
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
      // Content that is already stored counts as skipped, so it neither fails the feed nor stops
      // the loop.
      if (r.error->is(ErrDuplicateContent)) {
        ++result.skipped;
        continue;
      }
      // Other import errors end the fetch. Entries imported before this point are not undone here,
      // and the ones after it wait for the next attempt.
      markFailed(id, *r.error);
      return fail(*r.error);
    }
    result.imported.push_back(std::move(*r.article));
  }
  if (auto ok = markOK(ctx, id, parsed->Title, parsed->Description); !ok) return stopped(ok.error());
  // Read again so that the result carries the status, time and title that markOK has just written.
  auto again = Get(ctx, id);
  if (!again) return fail(again.error());
  result.feed = std::move(*again);
  return result;
}

std::pair<std::string, std::string> normalizeFeedContent(const std::string& content) {
  std::string t = trimmed(content);
  if (t.empty()) return {"empty feed item", "text"};
  // Only the presence of both characters is tested, not their order: "a < b > c" is wrapped as
  // HTML, while "a < b" stays text.
  if (t.find('<') != std::string::npos && t.find('>') != std::string::npos)
    return {"<html><body>" + t + "</body></html>", "html"};
  return {t, "text"};
}

std::string feedDocumentUTF8(const FetchedPage& page) {
  if (page.decided_by == SniffSource::BOM || page.decided_by == SniffSource::ContentType) return page.Body;
  // Decodes the raw bytes afresh, because Body was produced without regard to the encoding the XML
  // declaration names.
  if (auto declared = xmlDeclarationEncoding(page.raw)) return decodeToUTF8(page.raw, *declared);
  return page.Body;
}

}  // namespace velmora::kb::knowledge
