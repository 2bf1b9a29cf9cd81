#pragma once
// RSS and Atom documents read into entries. The reader matches elements by
// local name, takes each field's own character data (CDATA included) and
// never loads a DTD or an external or parameter entity.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/timestamp.hpp"
#include "internal/error.hpp"

namespace velmora::kb::knowledge {

struct feedItem {
  std::string Title;
  std::string Link;
  std::string GUID;
  std::string Content;
  std::optional<Timestamp> PublishedAt;
  std::vector<std::string> Tags;
};

struct parsedFeed {
  std::string Title;
  std::string Description;
  std::vector<feedItem> Items;
};

// RSS with at least one item, else Atom with at least one entry, else
// "unsupported or empty feed". `utf8` is the document already in UTF-8,
// whatever its XML declaration says.
Result<parsedFeed> parseFeed(std::string_view utf8);

// RFC 1123 with a numeric offset or a zone name, RFC 3339 with or without a
// fraction; in UTC. Anything else (or blank) gives no time.
std::optional<Timestamp> parseFeedTime(std::string_view text);

}  // namespace velmora::kb::knowledge
