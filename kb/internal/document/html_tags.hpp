#pragma once
// Classes of HTML elements by tag, as gumbo 0.10.1's tree builder treats them
// (as the installed library behaves: <main> closes a <p> and is closed by its
// end tag, but is not special).
#include <gumbo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// The tokenizer's white space; a CR counts too (the input stream makes it a
// line feed).
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `s` holds `lower_word` at `at`, in any case.
inline bool ci_starts(std::string_view s, std::size_t at, std::string_view lower_word) {
  if (at > s.size() || s.size() - at < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i)
    if (lower(s[at + i]) != lower_word[i]) return false;
  return true;
}

// Where the raw text of an element named `lower_name` ends when it starts
// at `from`: the "</" of its end tag, or npos when the document ends first.
std::size_t raw_text_end(std::string_view in, std::size_t from, std::string_view lower_name);

}  // namespace velmora::kb::document::html
