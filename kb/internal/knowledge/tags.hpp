#pragma once
// Article tags: normalised on import, stored as a JSON array of strings.
#include <string>
#include <string_view>
#include <vector>

namespace velmora::kb::knowledge {

// Trimmed, empty ones dropped, exact duplicates dropped, first-seen order.
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags);
// "[]" for no tags.
std::string mustJSONTags(const std::vector<std::string>& tags);
// No tags for blank text or text that is not a JSON array of strings.
std::vector<std::string> parseArticleTags(std::string_view text);

}  // namespace velmora::kb::knowledge
