#pragma once
// Records that the shell makes itself for command replies: the pandoc
// status, the knowledge-base connection, and the optional pending save.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct PandocStatus {
  bool installed = false;
  std::optional<std::string> path;  // only when installed
  bool supported = true;
};

struct KbConnectionInfo {
  bool ready = false;
  std::optional<std::uint16_t> port;
  bool master_key_set = false;
};

// `null` for none, else the value as held.
inline std::string pending_save_to_json(const std::optional<nlohmann::json>& v) { return json::to_json_text(v); }

namespace json {
VELMORA_RECORD(PandocStatus, field<&T::installed>("installed"), opt<&T::path>("path"),
               field<&T::supported>("supported"))
VELMORA_RECORD(KbConnectionInfo, field<&T::ready>("ready"), opt<&T::port>("port"),
               field<&T::master_key_set>("master_key_set"))
}  // namespace json

}  // namespace velmora::shell
