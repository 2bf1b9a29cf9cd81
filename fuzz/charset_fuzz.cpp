// Charset sniffing and decoding on arbitrary bytes: the first byte gives the
// length of a Content-Type value, the rest is the page. Whatever encoding is
// chosen, the decoded page is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/knowledge/charset.hpp"
#include "velmora/common/utf8.hpp"

namespace knowledge = velmora::kb::knowledge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t split = data[0] < rest.size() ? data[0] : rest.size();
  std::string_view content_type = rest.substr(0, split);
  std::string_view body = rest.substr(split);

  auto sniffed = knowledge::sniffHTMLEncoding(body, content_type);
  if (!velmora::utf8_valid(knowledge::decodeToUTF8(body, sniffed.encoding))) std::abort();
  if (auto label = knowledge::encodingForLabel(content_type)) {
    if (!velmora::utf8_valid(knowledge::decodeToUTF8(body, *label))) std::abort();
  }
  (void)knowledge::xmlDeclarationEncoding(body);
  return 0;
}
