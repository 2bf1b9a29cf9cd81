/*
 * Cleans tag lists and turns them into JSON text and back, answering with an empty list or "[]"
 * instead of an error for input it cannot use.
 */
#include "internal/knowledge/tags.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

std::vector<std::string> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string s(trim_unicode_space(t));
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::string mustJSONTags(const std::vector<std::string>& tags) {
  if (tags.empty()) return "[]";
  try {
    // One bad tag costs the whole list, since dump() throws for the array as one.
    return nlohmann::json(tags).dump();
  } catch (const nlohmann::json::exception&) {
    return "[]";  // a tag that is not valid UTF-8
  }
}

std::vector<std::string> parseArticleTags(std::string_view text) {
  if (trim_unicode_space(text).empty()) return {};
  // With exceptions off, malformed text gives a discarded value, which the is_array() test turns
  // away.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace velmora::kb::knowledge
