#pragma once
// Text rules shared by the extractors and the splitter.
#include <string>
#include <string_view>

#include "internal/error.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::document {

// Runs of white space in a line become one space, lines are trimmed, runs of
// empty lines become one, and the whole is trimmed.
std::string normalizeWhitespace(std::string_view text);

// The first line with something left after leading "#" and white space,
// cut to 80 code points; "untitled" when there is none.
std::string firstLine(std::string_view body);

// A line that, after leading blanks and tabs, starts with "#"s and a blank or tab.
bool isHeading(std::string_view line);

// Cut of `text` to its first `n` code points (whole when it has no more).
std::string cutCodePoints(std::string_view text, size_t n);

struct Extracted {
  std::string body;
  std::string title;
};
// Fails only when the parser itself cannot run (out of memory).
bool parseMarkdown(std::string_view content, Extracted& out);
// A document the parser cannot take gives its raw text as the body; the only
// failure is the token's ("context canceled", "context deadline exceeded").
Result<Extracted> parseHTML(std::string_view content, const CancellationToken* ctx = nullptr);
// The same through the HTML5 parser always; parseHTML reads the documents
// whose tree it can follow token by token without it (html_stream.hpp).
Result<Extracted> parseHTMLTree(std::string_view content, const CancellationToken* ctx = nullptr);

}  // namespace velmora::kb::document
