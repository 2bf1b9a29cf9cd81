// The feed parser and the feed time parser on arbitrary text: either a feed
// with at least one item or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/knowledge/feed_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto feed = velmora::kb::knowledge::parseFeed(text);
  if (feed && feed->Items.empty()) std::abort();
  (void)velmora::kb::knowledge::parseFeedTime(text.substr(0, 64));
  return 0;
}
