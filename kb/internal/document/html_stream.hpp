#pragma once
// The text of an HTML document read in one pass, without a tree, for the
// documents whose tree the HTML5 rules build in source order: every element
// opens where its start tag stands and closes at its own end tag, at an
// implied end (a <p> closed by a block, an <li> by the next one, a cell by
// the next cell, what is open at the end), or at once (void elements and
// self-closing SVG elements); and no text is moved out of a table.
//
// The reader follows the tree builder's rules for the tokens such documents
// hold and keeps the stack of open elements; it gives up, and the document
// goes to the HTML5 parser, at the first token whose effect it does not model
// exactly: a formatting element closed by anything but its own end tag (the
// parser would reopen it), a stray or misnested end tag, text or elements
// that a table would move, forms, selects, templates, frames, MathML, SVG
// integration points, character references outside a small table, bytes
// that are not UTF-8 and characters the parser replaces or reports.
#include <optional>
#include <string_view>

#include "internal/document/text.hpp"

namespace velmora::kb::document {

// What parseHTMLTree gives for `html`, or nullopt when the document needs the
// parser. Stops as parseHTMLTree does when the token is cancelled or past its
// deadline.
std::optional<Result<Extracted>> streamHTML(std::string_view html, const CancellationToken* ctx = nullptr);

}  // namespace velmora::kb::document
