#pragma once
// The stored webhook configuration and the one the page submits, the
// editor's style sheet and its body, and the acknowledgement of a document
// export.
#include <cstdint>
#include <optional>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct WebhookConfig {
  std::optional<std::uint64_t> id;
  bool enabled = false;
  std::string provider;
  std::string url;     // absent: ""
  std::string secret;  // absent: ""; edited by the page, never logged
};

// The argument `body` of save_webhook_config, sent as it is (no `id`).
struct SaveWebhookConfigBody {
  bool enabled = false;
  std::string provider;
  std::string url;
  std::string secret;
};

// Every key may be absent, in an array as in an object.
struct EditorStyleConfig {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> user_id;
  std::string custom_css;
};

struct SaveEditorStyleBody {
  std::string custom_css;
};

struct PandocOutputAck {
  std::optional<std::string> path;
};

namespace json {
VELMORA_RECORD(WebhookConfig, opt<&T::id>("id"), field<&T::enabled>("enabled"), field<&T::provider>("provider"),
               dflt<&T::url>("url"), dflt<&T::secret>("secret"))
VELMORA_RECORD(SaveWebhookConfigBody, field<&T::enabled>("enabled"), field<&T::provider>("provider"),
               field<&T::url>("url"), field<&T::secret>("secret"))
// The identifiers default to none, so that a short array reads.
VELMORA_RECORD(EditorStyleConfig, dflt<&T::id>("id"), dflt<&T::user_id>("user_id"), dflt<&T::custom_css>("custom_css"))
VELMORA_RECORD(SaveEditorStyleBody, field<&T::custom_css>("custom_css"))
VELMORA_RECORD(PandocOutputAck, dflt<&T::path>("path"))
}  // namespace json

}  // namespace velmora::shell
