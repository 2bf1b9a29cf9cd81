// Parse and Split on arbitrary bytes: the first byte picks the content type
// and the chunk size, the rest is the content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/document/document.hpp"

using velmora::kb::document::Parse;
using velmora::kb::document::Split;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kTypes[] = {"markdown", "html", "text", ""};
  std::string_view type = kTypes[data[0] & 3];
  std::int64_t chunk = (data[0] >> 2) * 7 - 20;  // includes sizes below 1
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  auto doc = Parse(content, type, "");
  if (content.empty()) {
    if (doc) std::abort();
    return 0;
  }
  if (!doc || doc->title.empty() || doc->content_hash.size() != 32) std::abort();
  auto chunks = Split(doc->body, {chunk, chunk / 3});
  std::int64_t limit = chunk < 1 ? 800 : chunk;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (c.index != static_cast<std::int64_t>(i) || c.content.empty() || c.token_count > limit) std::abort();
  }
  return 0;
}
