#pragma once
// Small HTML toolkit of the site extractors: node search in document order,
// meta tags, the readable text of an element and its normalisation.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/document/html_tree.hpp"

namespace velmora::kb::knowledge {

using NodeTest = std::function<bool(const GumboNode*)>;

// Depth-first in document order (a node before its children); no recursion.
const GumboNode* findNode(const GumboNode* start, const NodeTest& test);
// Every match in that order, also inside nodes that matched.
std::vector<const GumboNode*> findNodes(const GumboNode* start, const NodeTest& test);

// Lower-case tag name of an element, "" for other nodes.
std::string tagName(const GumboNode* n);
// The value of the first attribute of that name, or nullptr.
const char* attr(const GumboNode* n, std::string_view name);

// textOf the first element with that id / class token / tag / attribute
// value; "" when there is none.
std::string textByID(const GumboNode* root, std::string_view id);
std::string textByClass(const GumboNode* root, std::string_view cls);
std::string textByTag(const GumboNode* root, std::string_view tag);
std::string textByAttr(const GumboNode* root, std::string_view name, std::string_view value);

// A meta element matches a key by its `property`, else its `name`.
std::string metaContent(const GumboNode* root, std::string_view key);
std::vector<std::string> metaContents(const GumboNode* root, std::string_view key);

// Readable text: scripts, styles, noscript and svg skipped, line breaks at
// block elements, trimmed text nodes joined by spaces, then normalizeText.
std::string textOf(const GumboNode* n);
// White space collapsed per line, one empty line kept of each run, trimmed.
std::string normalizeText(std::string_view text);

}  // namespace velmora::kb::knowledge
