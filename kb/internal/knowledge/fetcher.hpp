#pragma once
// Download of one web page or feed document, decoded to UTF-8.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/error.hpp"
#include "internal/knowledge/charset.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::knowledge {

struct FetchedPage {
  std::string URL;          // final URL after redirects, canonical form
  std::string ContentType;  // the Content-Type header as sent, "" when absent
  std::string Body;         // decoded to UTF-8
  // The bytes as received and how their encoding was chosen: a feed
  // document may still name its encoding in its XML declaration.
  std::string raw;
  SniffSource decided_by = SniffSource::Default;
};

inline constexpr std::int64_t kMaxPageBytes = 8'388'608;

class HTTPFetcher {
 public:
  HTTPFetcher() = default;
  // Tests shorten the exchange's time limit.
  explicit HTTPFetcher(std::chrono::milliseconds timeout, std::int64_t max_bytes = kMaxPageBytes)
      : timeout_(timeout), maxBytes_(max_bytes) {}

  Result<FetchedPage> Fetch(const CancellationToken& ctx, std::string_view url) const;

  // The time limit of one exchange; the same limit bounds the parsing of
  // what was fetched by a page import or a feed fetch.
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_{15000};
  std::int64_t maxBytes_ = kMaxPageBytes;
};

// Trimmed, parsed and written back in canonical form: "invalid url" without
// a scheme or host, "url must be http or https" for other schemes.
Result<std::string> normalizeWebURL(std::string_view raw);

// The host of a URL without user information, port and IPv6 brackets; ""
// when it has none.
std::string hostOf(std::string_view url);

// The URL with any password of its user information written as "***"
// (and a user name alone kept), for log lines and error texts.
std::string redactURL(std::string_view url);

}  // namespace velmora::kb::knowledge
