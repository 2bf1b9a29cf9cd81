#pragma once
// Site extractors of the web-page import: a title, the readable text of the
// article body and tags from a fetched page, chosen by the page's host.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.hpp"
#include "internal/knowledge/fetcher.hpp"

namespace velmora::kb::knowledge {

struct ExtractedArticle {
  std::string Title;
  std::string RawContent;
  std::string ContentType;  // "text" or "markdown"
  std::string SourceURL;
  std::vector<std::string> Tags;
};

class HTTPExtractor {
 public:
  virtual ~HTTPExtractor() = default;
  // `host` is the final URL's host without its port.
  virtual bool Match(std::string_view host) const = 0;
  // With a token, the parse stops once it is cancelled or past its deadline.
  virtual Result<ExtractedArticle> Extract(const FetchedPage& page, const CancellationToken* ctx = nullptr) const = 0;
};

// WeChat articles, Zhihu columns, then every other page.
const std::vector<std::unique_ptr<HTTPExtractor>>& defaultExtractors();

// The first matching extractor's result; "no http extractor matched".
Result<ExtractedArticle> extract(const FetchedPage& page, const CancellationToken* ctx = nullptr);

// "label: value\n" (both given), "来源: url\n" (url given), an empty line
// when anything was written, then the trimmed body.
std::string prependMeta(std::string_view body, std::string_view label, std::string_view value, std::string_view url);

}  // namespace velmora::kb::knowledge
