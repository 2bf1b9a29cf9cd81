// Feed repository and scheduler on a real database, fetching from a site on
// loopback; articles go through the real import pipeline (no embedder).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/db/db.hpp"
#include "internal/knowledge/feed.hpp"
#include "internal/knowledge/feed_scheduler.hpp"
#include "internal/knowledge/web_import.hpp"
#include "support/fake_site.hpp"
#include "support/temp_home.hpp"

namespace velmora::kb::knowledge {
namespace {

using velmora::test::FakeSite;
using velmora::test::SitePage;

std::string rss(const std::vector<std::pair<std::string, std::string>>& items, const std::string& title = "Chan") {
  std::string out = "<rss><channel><title>" + title + "</title>";
  for (const auto& [guid, text] : items)
    out += "<item><title>" + guid + "</title><guid>" + guid + "</guid><link>http://e.test/" + guid +
           "</link><description>" + text + "</description></item>";
  return out + "</channel></rss>";
}

// Vectors of length 4; fails every text listed in `refuse`.
class PickyEmbedder final : public embedding::Embedder {
 public:
  Result<std::vector<embedding::Vector>> EmbedBatch(const CancellationToken&,
                                                    const std::vector<std::string>& texts) override {
    for (const auto& t : texts)
      if (t.find(refuse) != std::string::npos && !refuse.empty()) return fail("provider down");
    return std::vector<embedding::Vector>(texts.size(), embedding::Vector(4, 0.5f));
  }
  std::string refuse;
};

class Feeds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = db::Open(home_.path() + "/kb.db");
    ASSERT_TRUE(p) << p.error().text();
    pool_ = *p;
    articles_ = std::make_unique<ArticleRepo>(pool_, nullptr, nullptr);
    repo_ = std::make_unique<FeedRepo>(pool_, *articles_, HTTPFetcher(std::chrono::milliseconds(2000)));
    auto c = pool_->acquire();
    ASSERT_TRUE((*c)->exec("INSERT INTO knowledge_bases (id, name) VALUES ('kb_a', 'A'), ('kb_b', 'B')"));
  }
  Feed create(const std::string& url, const std::string& title = "") {
    auto f = repo_->Create(ctx_, "kb_a", url, title, "", 30);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? *f : Feed{};
  }
  std::int64_t articles_of(const std::string& feed_id) {
    auto c = pool_->acquire();
    auto st = (*c)->prepare("SELECT COUNT(*) FROM articles WHERE feed_id = ?");
    st->bind(1, feed_id);
    EXPECT_TRUE(st->step());
    return st->integer(0);
  }

  velmora::test::TempHome home_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<ArticleRepo> articles_;
  std::unique_ptr<FeedRepo> repo_;
  CancellationToken ctx_;
  FakeSite site_;
};

TEST(FeedDue, BackOffDoublesPerFailureUpToSixtyFourTimes) {
  Feed f;
  Timestamp t0;
  t0.unix_seconds = 1'700'000'000;
  EXPECT_TRUE(f.DueAt(t0));
  f.last_fetched_at = t0;
  f.interval_minutes = 30;
  struct Case {
    std::int64_t failures;
    std::int64_t minutes;
  } cases[] = {{0, 30}, {1, 60}, {3, 240}, {6, 30 * 64}, {10, 30 * 64}};
  for (const auto& c : cases) {
    f.consecutive_failures = c.failures;
    Timestamp before = t0, at = t0;
    before.unix_seconds += c.minutes * 60 - 1;
    at.unix_seconds += c.minutes * 60;
    EXPECT_FALSE(f.DueAt(before)) << c.failures;
    EXPECT_TRUE(f.DueAt(at)) << c.failures;
  }
  f.interval_minutes = 0;
  f.consecutive_failures = 0;
  Timestamp hour = t0;
  hour.unix_seconds += 3600;
  EXPECT_TRUE(f.DueAt(hour));
}

TEST(FeedContent, EmptyTextOrHtml) {
  EXPECT_EQ(normalizeFeedContent("  \n"), (std::pair<std::string, std::string>{"empty feed item", "text"}));
  EXPECT_EQ(normalizeFeedContent(" a > b < c "),
            (std::pair<std::string, std::string>{"<html><body>a > b < c</body></html>", "html"}));
  EXPECT_EQ(normalizeFeedContent("a < b"), (std::pair<std::string, std::string>{"a < b", "text"}));
}

TEST_F(Feeds, CreateNormalisesAndRefusesDuplicatesInOneBase) {
  Feed f = create("  HTTP://e.test/feed ", " My title ");
  EXPECT_EQ(f.url, "http://e.test/feed");
  EXPECT_EQ(f.title, "My title");
  EXPECT_EQ(f.interval_minutes, 30);
  auto again = repo_->Create(ctx_, "kb_a", "http://e.test/feed", "", "", 0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("insert feed: ")) << again.error().text();
  EXPECT_TRUE(repo_->Create(ctx_, "kb_b", "http://e.test/feed", "", "", 0));
  EXPECT_EQ(repo_->Create(ctx_, "", "http://e.test/x", "", "", 0).error().text(), "knowledge_base_id is required");
  EXPECT_EQ(repo_->Create(ctx_, "kb_a", "ftp://e.test/x", "", "", 0).error().text(), "url must be http or https");
  EXPECT_TRUE(repo_->Create(ctx_, "kb_none", "http://e.test/y", "", "", 0).error().text().starts_with("insert feed: "));
}

TEST_F(Feeds, FetchImportsNewEntriesSkipsKnownOnesAndTakesTheChannelTitle) {
  site_.set("/feed", SitePage::Body(rss({{"a", "first entry"}, {"b", "second entry"}}), "application/rss+xml"));
  Feed f = create(site_.url("/feed"), "user title");
  auto r = repo_->FetchNow(ctx_, f.id, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->imported.size(), 2u);
  EXPECT_EQ(r->skipped, 0);
  EXPECT_EQ(r->feed.title, "Chan");
  EXPECT_EQ(r->feed.last_status, "ok");
  EXPECT_EQ(r->imported[0].source_guid, "a");
  EXPECT_EQ(r->imported[0].source_url, "http://e.test/a");

  site_.set("/feed", SitePage::Body(rss({{"a", "first entry"}, {"b", "second entry"}, {"c", "third"}}, "")));
  r = repo_->FetchNow(ctx_, f.id, {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->imported.size(), 1u);
  EXPECT_EQ(r->skipped, 2);
  EXPECT_EQ(r->feed.title, "Chan");  // an empty channel title keeps the stored one
  EXPECT_EQ(articles_of(f.id), 3);
}

TEST_F(Feeds, FailuresAreRecordedAndEarlierEntriesStay) {
  Feed f = create(site_.url("/missing"));
  auto r = repo_->FetchNow(ctx_, f.id, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "fetch feed: fetch url: status 404");
  auto stored = repo_->Get(ctx_, f.id);
  EXPECT_EQ(stored->last_status, "failed");
  EXPECT_EQ(stored->last_error, "fetch feed: fetch url: status 404");
  EXPECT_EQ(stored->consecutive_failures, 1);

  site_.set("/page", SitePage::Body("<html><body>not a feed</body></html>"));
  Feed g = create(site_.url("/page"));
  EXPECT_EQ(repo_->FetchNow(ctx_, g.id, {}).error().text(), "unsupported or empty feed");
  EXPECT_EQ(repo_->Get(ctx_, g.id)->consecutive_failures, 1);

  // Two blank entries: the second is a duplicate of the first.
  site_.set("/blank", SitePage::Body(rss({{"x", " "}, {"y", "  "}})));
  Feed k = create(site_.url("/blank"));
  auto blank = repo_->FetchNow(ctx_, k.id, {});
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(blank->imported.size(), 1u);
  EXPECT_EQ(blank->skipped, 1);
  EXPECT_EQ(repo_->FetchNow(ctx_, "feed_none", {}).error().text(), "feed not found");
}

TEST_F(Feeds, AnEntryWhoseEmbeddingFailedIsFetchedAgain) {
  PickyEmbedder emb;
  auto vecs = std::make_shared<vec::Repo>(pool_, 4);
  ASSERT_TRUE(vecs->RecreateTable(ctx_, 4));
  ArticleRepo articles(pool_, &emb, vecs);
  FeedRepo repo(pool_, articles);
  site_.set("/f", SitePage::Body(rss({{"a", "alpha text"}, {"b", "beta text"}, {"c", "gamma text"}})));
  auto f = repo.Create(ctx_, "kb_a", site_.url("/f"), "", "", 0);
  ASSERT_TRUE(f);
  emb.refuse = "beta";
  auto first = repo.FetchNow(ctx_, f->id, {});
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("embed: ")) << first.error().text();
  EXPECT_EQ(repo.Get(ctx_, f->id)->last_status, "failed");
  EXPECT_EQ(articles_of(f->id), 2);  // alpha done, beta failed; gamma never reached

  emb.refuse.clear();
  auto second = repo.FetchNow(ctx_, f->id, {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->skipped, 1);  // alpha
  ASSERT_EQ(second->imported.size(), 2u);
  EXPECT_EQ(second->imported[0].source_guid, "b");
  EXPECT_EQ(second->imported[0].status, "done");
  EXPECT_EQ(articles_of(f->id), 3);
}

TEST_F(Feeds, DocumentEncodingFromTheXmlDeclaration) {
  // GB2312 declared only in the XML declaration.
  std::string gbk_text = "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";  // 你好世界
  site_.set("/gb",
            SitePage::Body("<?xml version=\"1.0\" encoding=\"gb2312\"?>" + rss({{"g", gbk_text}}), "application/xml"));
  Feed f = create(site_.url("/gb"));
  auto r = repo_->FetchNow(ctx_, f.id, {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->imported.size(), 1u);
  EXPECT_EQ(r->imported[0].content, "你好世界");
  // The HTTP charset wins over the declaration.
  site_.set("/hdr", SitePage::Body("<?xml version=\"1.0\" encoding=\"big5\"?>" + rss({{"h", "\xCA\xC0\xBD\xE7"}}),
                                   "application/xml; charset=gbk"));
  Feed g = create(site_.url("/hdr"));
  auto s = repo_->FetchNow(ctx_, g.id, {});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->imported.size(), 1u);
  EXPECT_EQ(s->imported[0].content, "世界");
}

TEST_F(Feeds, ListDueAndDeleteKeepArticles) {
  site_.set("/f", SitePage::Body(rss({{"a", "text a"}})));
  Feed f = create(site_.url("/f"));
  Feed g = create(site_.url("/g"));
  ASSERT_TRUE(repo_->SetEnabled(ctx_, g.id, false));
  auto due = repo_->ListDue(ctx_, Timestamp::now());
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].id, f.id);
  ASSERT_TRUE(repo_->FetchNow(ctx_, f.id, {}));
  EXPECT_TRUE(repo_->ListDue(ctx_, Timestamp::now())->empty());
  ASSERT_TRUE(repo_->Delete(ctx_, f.id));
  EXPECT_EQ(repo_->Delete(ctx_, f.id).error().text(), "feed not found");
  EXPECT_EQ(articles_of(f.id), 1);
  EXPECT_EQ(repo_->SetEnabled(ctx_, "feed_none", true).error().text(), "feed not found");
}

TEST_F(Feeds, SchedulerFetchesDueFeedsAtMostFourAtOnceAndLogsFailures) {
  for (int i = 0; i < 10; ++i) {
    std::string path = "/slow" + std::to_string(i);
    site_.set(path, SitePage::Body(rss({{"s" + std::to_string(i), "entry " + std::to_string(i)}}))
                        .Delay(std::chrono::milliseconds(150)));
    create(site_.url(path));
  }
  Feed bad = create("http://bob:pw@127.0.0.1:" + std::to_string(site_.port()) + "/nothing");
  std::mutex mu;
  std::vector<std::string> lines;
  FeedScheduler s(*repo_, {[&](FeedScheduler& x) {
    x.logf = [&](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }});
  EXPECT_EQ(s.RunOnce(ctx_), 10);
  EXPECT_EQ(site_.max_concurrent(), 4);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[kb] feed scheduler fetch " + bad.id + " (http://user:***@127.0.0.1:")) << lines[0];
  EXPECT_EQ(lines[0].find("pw@"), std::string::npos);
}

TEST_F(Feeds, SchedulerStopsLaunchingOnceCancelledAndLogsItsLifeCycle) {
  site_.set("/f", SitePage::Body(rss({{"a", "text a"}})));
  create(site_.url("/f"));
  std::vector<std::string> lines;
  FeedScheduler s(*repo_, {[&](FeedScheduler& x) {
    x.tick = std::chrono::milliseconds(50);
    x.logf = [&](const std::string& l) { lines.push_back(l); };
  }});
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(s.RunOnce(cancelled), 0);
  EXPECT_EQ(site_.requests().size(), 0u);
  lines.clear();

  CancellationToken ctx;
  std::thread run([&] { s.Run(ctx); });
  while (site_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctx.cancel();
  run.join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "[kb] feed scheduler started (tick=50ms, concurrency=4)");
  EXPECT_EQ(lines.back(), "[kb] feed scheduler stopped");
  EXPECT_EQ(durationText(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(durationText(std::chrono::milliseconds(1500)), "1.5s");
}

TEST_F(Feeds, ASlowFeedHoldsUpNoOtherFeedThatFallsDue) {
  // The first feed answers only after a long pause; a feed created while it
  // waits is due at once and is fetched at the next tick, beside it (the
  // landed scheduler waited for the whole pass before the next one).
  site_.set("/slow", SitePage::Body(rss({{"s", "slow entry"}})).Delay(std::chrono::milliseconds(3000)));
  site_.set("/quick", SitePage::Body(rss({{"q", "quick entry"}})));
  create(site_.url("/slow"));
  auto fetcher = HTTPFetcher(std::chrono::milliseconds(5000));
  FeedRepo repo(pool_, *articles_, fetcher);
  FeedScheduler s(repo, {[](FeedScheduler& x) {
                    x.tick = std::chrono::milliseconds(50);
                    x.timeout = std::chrono::seconds(10);
                    x.logf = [](const std::string&) {};
                  }});
  CancellationToken ctx;
  std::thread run([&] { s.Run(ctx); });
  while (site_.count("/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Feed quick = create(site_.url("/quick"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (articles_of(quick.id) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(articles_of(quick.id), 1);
  // Both were being answered at once: the quick feed did not wait.
  EXPECT_EQ(site_.max_concurrent(), 2);
  EXPECT_EQ(site_.count("/slow"), 1);
  ctx.cancel();
  run.join();
}

TEST_F(Feeds, TheTimeLimitBoundsTheParseOfEntriesAndIsRecorded) {
  // An entry parsed after the fetch's deadline is not parsed: the fetch
  // fails and the feed records it, back-off included.
  site_.set("/f", SitePage::Body(rss({{"a", "&lt;div&gt;html entry&lt;/div&gt;"}})));
  Feed f = create(site_.url("/f"));
  CancellationToken late = ctx_.with_timeout(std::chrono::milliseconds(0));
  auto r = repo_->FetchNow(late, f.id, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parse: parse html: context deadline exceeded");
  Feed after = *repo_->Get(ctx_, f.id);
  EXPECT_EQ(after.last_status, "failed");
  EXPECT_EQ(after.last_error, "parse: parse html: context deadline exceeded");
  EXPECT_EQ(after.consecutive_failures, 1);
  EXPECT_EQ(articles_of(f.id), 0);
}

TEST_F(Feeds, ThePageFetchersTimeLimitBoundsTheExtraction) {
  HTTPImportRepo pages(*articles_, HTTPFetcher(std::chrono::milliseconds(2000)));
  site_.set("/page", SitePage::Body("<article><p>text</p></article>"));
  CancellationToken late = ctx_.with_timeout(std::chrono::milliseconds(0));
  ImportResult r = pages.ImportURL(late, "kb_a", site_.url("/page"), "", "", 0, 0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "parse html: context deadline exceeded");
  ImportResult ok = pages.ImportURL(ctx_, "kb_a", site_.url("/page"), "", "", 0, 0);
  ASSERT_FALSE(ok.error) << ok.error->text();
  EXPECT_EQ(ok.article->content, "来源: " + site_.url("/page") + "\n\ntext");
}

}  // namespace
}  // namespace velmora::kb::knowledge
