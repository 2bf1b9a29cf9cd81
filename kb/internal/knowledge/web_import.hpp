#pragma once
// Import of a web page into a knowledge base: fetch, extract, then the
// article pipeline.
#include <string>

#include "internal/knowledge/article.hpp"
#include "internal/knowledge/fetcher.hpp"

namespace velmora::kb::knowledge {

class HTTPImportRepo {
 public:
  explicit HTTPImportRepo(ArticleRepo& articles, HTTPFetcher fetcher = HTTPFetcher())
      : articles_(articles), fetcher_(fetcher) {}

  // A non-empty title replaces the extracted one (trimmed); a non-empty
  // content type replaces the extracted one as given.
  ImportResult ImportURL(const CancellationToken& ctx, const std::string& knowledge_base_id, const std::string& url,
                         const std::string& title, const std::string& content_type, std::int64_t chunk_size,
                         std::int64_t chunk_overlap);

 private:
  ArticleRepo& articles_;
  HTTPFetcher fetcher_;
};

}  // namespace velmora::kb::knowledge
