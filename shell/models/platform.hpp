#pragma once
// Publishing platforms and their setting presets as the backend sends them,
// the slimmer items that the page lists, and the body that creates or
// changes a preset.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct PlatformRaw {
  std::optional<std::uint64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> name;
  std::optional<std::string> plat_type;
  std::optional<std::string> icon;
  std::optional<std::string> login_path;
  std::optional<std::uint8_t> status;
  std::optional<bool> article;
  std::optional<bool> graph_text;
  std::optional<bool> video;
};

struct PlatSetRaw {
  std::optional<std::uint64_t> id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<bool> default_;  // key "default"
  std::optional<bool> enable;
  std::optional<nlohmann::json> setting;  // any JSON, kept whole; null reads as none
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> platform_id;
  std::optional<PlatformRaw> platform;
};

struct PlatformItem {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> plat_type;
  std::optional<std::string> icon;
  std::optional<std::uint8_t> status;
  std::optional<bool> article;
  std::optional<bool> graph_text;
  std::optional<bool> video;
};

struct PlatSetItem {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> default_;
  std::optional<bool> enable;
  std::optional<nlohmann::json> setting;
  std::optional<std::uint64_t> platform_id;
  std::optional<std::string> platform_name;
  std::optional<std::string> platform_icon;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// The body of POST /platSet/create and /platSet/update/<id>; `setting` is
// left out when none (an absent argument and a JSON null alike).
struct PlatSetBody {
  std::string name;
  std::string description;
  std::uint64_t platform_id = 0;
  std::optional<nlohmann::json> setting;
};

// Copies the eight listed keys; the times and the login path are dropped.
PlatformItem platform_item_from_raw(PlatformRaw raw);
// Flattens the embedded platform into its name and icon.
PlatSetItem plat_set_item_from_raw(PlatSetRaw raw);
// Whole lists, in order; none gives the empty list.
std::vector<PlatformItem> platform_items_from_raw(std::optional<std::vector<PlatformRaw>> raw);
std::vector<PlatSetItem> plat_set_items_from_raw(std::optional<std::vector<PlatSetRaw>> raw);
// The body from a command's arguments: a JSON null setting counts as none.
PlatSetBody plat_set_body(std::string name, std::string description, std::uint64_t platform_id,
                          std::optional<nlohmann::json> setting);

namespace json {
VELMORA_RECORD(PlatformRaw, opt<&T::id>("id"), opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
               opt<&T::name>("name"), opt<&T::plat_type>("plat_type"), opt<&T::icon>("icon"),
               opt<&T::login_path>("login_path"), opt<&T::status>("status"), opt<&T::article>("article"),
               opt<&T::graph_text>("graph_text"), opt<&T::video>("video"))
VELMORA_RECORD(PlatSetRaw, opt<&T::id>("id"), opt<&T::created_at>("created_at"), opt<&T::updated_at>("updated_at"),
               opt<&T::default_>("default"), opt<&T::enable>("enable"), opt<&T::setting>("setting"),
               opt<&T::name>("name"), opt<&T::description>("description"), opt<&T::platform_id>("platform_id"),
               opt<&T::platform>("platform"))
VELMORA_RECORD(PlatformItem, opt<&T::id>("id"), opt<&T::name>("name"), opt<&T::plat_type>("plat_type"),
               opt<&T::icon>("icon"), opt<&T::status>("status"), opt<&T::article>("article"),
               opt<&T::graph_text>("graph_text"), opt<&T::video>("video"))
VELMORA_RECORD(PlatSetItem, opt<&T::id>("id"), opt<&T::name>("name"), opt<&T::description>("description"),
               opt<&T::default_>("default"), opt<&T::enable>("enable"), opt<&T::setting>("setting"),
               opt<&T::platform_id>("platform_id"), opt<&T::platform_name>("platform_name"),
               opt<&T::platform_icon>("platform_icon"), opt<&T::created_at>("created_at"),
               opt<&T::updated_at>("updated_at"))
VELMORA_RECORD(PlatSetBody, field<&T::name>("name"), field<&T::description>("description"),
               field<&T::platform_id>("platform_id"), opt<&T::setting>("setting", Write::OmitWhenNone))
}  // namespace json

}  // namespace velmora::shell
