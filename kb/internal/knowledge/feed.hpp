#pragma once
// RSS and Atom subscriptions of a knowledge base: the feed records, the due
// rule with its back-off after failures, and the fetch that imports every
// entry not stored yet through the article pipeline.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/pool.hpp"
#include "internal/db/timestamp.hpp"
#include "internal/document/document.hpp"
#include "internal/knowledge/article.hpp"
#include "internal/knowledge/fetcher.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::knowledge {

inline constexpr Sentinel ErrFeedNotFound{"feed not found"};

struct Feed {
  std::string id;
  std::string knowledge_base_id;
  std::string url;
  std::string title;
  std::string description;
  std::int64_t interval_minutes = 60;
  std::optional<Timestamp> last_fetched_at;
  std::string last_status;
  std::string last_error;
  std::int64_t consecutive_failures = 0;
  bool enabled = true;
  Timestamp created_at;

  // Never fetched, or the interval (doubled once per failure, at most six
  // times) has passed since the last attempt.
  bool DueAt(const Timestamp& now) const;
};
void to_json(nlohmann::ordered_json& j, const Feed& f);

struct FetchFeedResult {
  Feed feed;
  std::vector<Article> imported;
  std::int64_t skipped = 0;
};
void to_json(nlohmann::ordered_json& j, const FetchFeedResult& r);

class FeedRepo {
 public:
  FeedRepo(std::shared_ptr<db::Pool> pool, ArticleRepo& articles, HTTPFetcher fetcher = HTTPFetcher())
      : pool_(std::move(pool)), articles_(articles), fetcher_(fetcher) {}

  Result<Feed> Create(const CancellationToken& ctx, const std::string& knowledge_base_id, const std::string& url,
                      const std::string& title, const std::string& description, std::int64_t interval_minutes);
  Result<Feed> Get(const CancellationToken& ctx, const std::string& id);
  // Newest first; a limit of 0 or less means 10. The count is of the whole base.
  Result<std::pair<std::vector<Feed>, std::int64_t>> List(const CancellationToken& ctx,
                                                          const std::string& knowledge_base_id, std::int64_t limit,
                                                          std::int64_t offset);
  Result<std::vector<Feed>> ListDue(const CancellationToken& ctx, const Timestamp& now);
  Status Delete(const CancellationToken& ctx, const std::string& id);
  Result<Feed> SetEnabled(const CancellationToken& ctx, const std::string& id, bool enabled);
  Result<FetchFeedResult> FetchNow(const CancellationToken& ctx, const std::string& id, document::SplitConfig split);

 private:
  void markFailed(const std::string& id, const Error& e);
  Status markOK(const CancellationToken& ctx, const std::string& id, const std::string& title,
                const std::string& description);

  std::shared_ptr<db::Pool> pool_;
  ArticleRepo& articles_;
  HTTPFetcher fetcher_;
};

// An entry's content and its type: "empty feed item" as text when blank,
// wrapped as an HTML document when it holds both "<" and ">".
std::pair<std::string, std::string> normalizeFeedContent(const std::string& content);

// The document in UTF-8 for the XML reader: when neither a byte-order mark
// nor the HTTP charset decided, the encoding its XML declaration names.
std::string feedDocumentUTF8(const FetchedPage& page);

}  // namespace velmora::kb::knowledge
