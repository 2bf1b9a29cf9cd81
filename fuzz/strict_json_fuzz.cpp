// The strict record reader on arbitrary bytes: the envelope with several
// data types, a record with nested lists and defaults, JSON values, and the
// parsed-value reader on whatever the text reader accepted. Nothing may
// crash; a text that reads must write back and read again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/envelope.hpp"
#include "shell/models/publish.hpp"
#include "shell/models/record.hpp"
#include "shell/models/user.hpp"

using namespace velmora::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)parse_daemon_response<nlohmann::json>(text);
  (void)parse_daemon_response<std::vector<UserInfo>>(text);
  (void)parse_daemon_response<std::string>(text);

  if (auto u = json::read_text<UserInfo>(text)) {
    std::string once = json::to_json_text(*u);
    auto again = json::read_text<UserInfo>(once);
    if (!again || json::to_json_text(*again) != once) __builtin_trap();
  }
  if (auto v = json::read_text<nlohmann::json>(text)) {
    std::string once = json::to_json_text(*v);
    auto again = json::read_text<nlohmann::json>(once);
    if (!again || json::to_json_text(*again) != once) __builtin_trap();
    (void)json::read_value<PublishRequestBody>(*v);
    (void)json::read_value<UserInfo>(*v);
  }
  return 0;
}
