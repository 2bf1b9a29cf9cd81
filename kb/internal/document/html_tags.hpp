#pragma once
// Classes of HTML elements by tag, as gumbo 0.10.1's tree builder treats them
// (as the installed library behaves: <main> closes a <p> and is closed by its
// end tag, but is not special).
#include <gumbo.h>

#include <array>
#include <cstdint>

namespace velmora::kb::document::html {

enum : std::uint32_t {
  kVoid = 1u << 0,      // inserted and popped at once
  kSpecial = 1u << 1,   // the "special" category
  kBoundary = 1u << 2,  // ends the default scope
  kPCloser = 1u << 3,   // its start tag closes a <p> in button scope
  kHeading = 1u << 4,
  kFormatting = 1u << 5,  // kept in the list of active formatting elements
  kMarker = 1u << 6,      // puts a marker on that list
  kRaw = 1u << 7,         // raw text, RCDATA or script data up to its end tag
  kBreakout = 1u << 8,    // leaves SVG and MathML content
  kLine = 1u << 9,        // the text extractors break lines at it
  kTablePart = 1u << 10,
  kBlockEnd = 1u << 11,  // its end tag closes it when in scope
};

using Flags = std::array<std::uint32_t, GUMBO_TAG_LAST + 1>;
const Flags& flags();

inline bool has(GumboTag t, std::uint32_t bit) { return (flags()[t] & bit) != 0; }

// The elements after which the text extractor ends a line.
bool breaks_line(GumboTag t);

}  // namespace velmora::kb::document::html
