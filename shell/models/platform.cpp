/*
 * Turns backend records into the page's items by moving their strings across, and builds the
 * preset body. The list functions apply the single-item converters to each entry.
 */
#include "shell/models/platform.hpp"

namespace velmora::shell {

PlatformItem platform_item_from_raw(PlatformRaw raw) {
  // Filled by position, so the order must follow PlatformItem's members; swapping two of the bools
  // would still compile.
  return PlatformItem{raw.id,     std::move(raw.name), std::move(raw.plat_type), std::move(raw.icon),
                      raw.status, raw.article,         raw.graph_text,           raw.video};
}

PlatSetItem plat_set_item_from_raw(PlatSetRaw raw) {
  PlatSetItem item;
  item.id = raw.id;
  item.name = std::move(raw.name);
  item.description = std::move(raw.description);
  item.default_ = raw.default_;
  item.enable = raw.enable;
  item.setting = std::move(raw.setting);
  item.platform_id = raw.platform_id;
  // Without an embedded platform, name and icon stay none, while platform_id is still copied.
  if (raw.platform) {
    item.platform_name = std::move(raw.platform->name);
    item.platform_icon = std::move(raw.platform->icon);
  }
  item.created_at = std::move(raw.created_at);
  item.updated_at = std::move(raw.updated_at);
  return item;
}

std::vector<PlatformItem> platform_items_from_raw(std::optional<std::vector<PlatformRaw>> raw) {
  return json::convert_list<PlatformItem>(std::move(raw), platform_item_from_raw);
}

std::vector<PlatSetItem> plat_set_items_from_raw(std::optional<std::vector<PlatSetRaw>> raw) {
  return json::convert_list<PlatSetItem>(std::move(raw), plat_set_item_from_raw);
}

PlatSetBody plat_set_body(std::string name, std::string description, std::uint64_t platform_id,
                          std::optional<nlohmann::json> setting) {
  // An optional holding a JSON null still counts as set, so OmitWhenNone would not leave the key
  // out without this reset.
  if (setting && setting->is_null()) setting.reset();
  return PlatSetBody{std::move(name), std::move(description), platform_id, std::move(setting)};
}

}  // namespace velmora::shell
