/*
 * Searches a parsed Gumbo tree and turns parts of it into readable text. findNode and findNodes
 * put a test to the nodes through walk; the textBy functions combine such a test with textOf, and
 * the meta functions read the content attribute of the nodes found. textOf gathers text with its
 * own stack and leaves the final spacing to normalizeText. Nothing here changes or owns the tree,
 * so it must outlive the nodes and attribute values returned.
 */
#include "internal/knowledge/html_toolkit.hpp"

#include <cstring>

#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

using document::html_children;
using document::html_is_text;

// Gumbo gives template elements a node type of their own but stores both kinds in v.element, so
// tag and attributes can be read from either.
bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

template <class Visit>
void walk(const GumboNode* start, Visit&& visit) {
  if (!start) return;
  std::vector<const GumboNode*> stack{start};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!visit(n)) return;
    // Children go on the stack from last to first, so the first is popped next and the order stays
    // that of the document.
    if (const GumboVector* kids = html_children(n))
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
  }
}

// Compares whole tokens: "card" is found in "card big" but not in "card-title big".
bool has_class_token(const char* value, std::string_view cls) {
  std::string_view v(value);
  std::size_t pos = 0;
  while (pos < v.size()) {
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t' || v[pos] == '\n' || v[pos] == '\r' || v[pos] == '\f'))
      ++pos;
    std::size_t end = pos;
    while (end < v.size() && !(v[end] == ' ' || v[end] == '\t' || v[end] == '\n' || v[end] == '\r' || v[end] == '\f'))
      ++end;
    if (end > pos && v.substr(pos, end - pos) == cls) return true;
    pos = end;
  }
  return false;
}

bool meta_matches(const GumboNode* n, std::string_view key) {
  if (tagName(n) != "meta") return false;
  if (const char* p = attr(n, "property"); p && key == p) return true;
  const char* name = attr(n, "name");
  return name && key == name;
}

bool opens_line(const std::string& tag) {
  static constexpr std::string_view kBlocks[] = {"p",  "h1", "h2",  "h3",   "h4",      "h5",      "h6",        "br",
                                                 "li", "tr", "div", "main", "article", "section", "blockquote"};
  for (auto b : kBlocks)
    if (tag == b) return true;
  return false;
}

std::string text_of_first(const GumboNode* root, const NodeTest& test) {
  const GumboNode* n = findNode(root, test);
  // textOf needs a real node, so a failed search is turned into "" here.
  return n ? textOf(n) : std::string();
}

}  // namespace

const GumboNode* findNode(const GumboNode* start, const NodeTest& test) {
  const GumboNode* found = nullptr;
  walk(start, [&](const GumboNode* n) {
    if (test(n)) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<const GumboNode*> findNodes(const GumboNode* start, const NodeTest& test) {
  std::vector<const GumboNode*> out;
  walk(start, [&](const GumboNode* n) {
    if (test(n)) out.push_back(n);
    return true;
  });
  return out;
}

std::string tagName(const GumboNode* n) {
  if (!is_element(n)) return {};
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  // Works on a copy of the piece, because gumbo_tag_from_original_text narrows it in place to the
  // bare name: "<My-Tag a=1>" becomes "My-Tag", lowered below.
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string out(piece.data ? piece.data : "", piece.length);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the tree and may be an empty string, which differs from the nullptr of an
// absent attribute. Names are compared exactly, so HTML ones, which Gumbo lowers, must be asked
// for in lower case.
const char* attr(const GumboNode* n, std::string_view name) {
  if (!is_element(n)) return nullptr;
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (name == a->name) return a->value;
  }
  return nullptr;
}

std::string textByID(const GumboNode* root, std::string_view id) {
  return text_of_first(root, [&](const GumboNode* n) {
    const char* v = attr(n, "id");
    return v && id == v;
  });
}

std::string textByClass(const GumboNode* root, std::string_view cls) {
  return text_of_first(root, [&](const GumboNode* n) {
    const char* v = attr(n, "class");
    return v && has_class_token(v, cls);
  });
}

std::string textByTag(const GumboNode* root, std::string_view tag) {
  return text_of_first(root, [&](const GumboNode* n) { return is_element(n) && tagName(n) == tag; });
}

std::string textByAttr(const GumboNode* root, std::string_view name, std::string_view value) {
  return text_of_first(root, [&](const GumboNode* n) {
    const char* v = attr(n, name);
    return v && value == v;
  });
}

std::string metaContent(const GumboNode* root, std::string_view key) {
  // Only the first match is read, so if it has no content the result is "" even when a later one
  // has a value.
  const GumboNode* n = findNode(root, [&](const GumboNode* x) { return meta_matches(x, key); });
  if (!n) return {};
  const char* c = attr(n, "content");
  return c ? std::string(trim_unicode_space(c)) : std::string();
}

std::vector<std::string> metaContents(const GumboNode* root, std::string_view key) {
  std::vector<std::string> out;
  for (const GumboNode* n : findNodes(root, [&](const GumboNode* x) { return meta_matches(x, key); })) {
    const char* c = attr(n, "content");
    if (!c) continue;
    std::string_view v = trim_unicode_space(c);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

std::string textOf(const GumboNode* start) {
  // Depth-first without recursion; skipped elements take their subtree along.
  std::string buf;
  std::vector<const GumboNode*> stack{start};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (html_is_text(n)) {
      std::string_view t = trim_unicode_space(n->v.text.text);
      if (!t.empty()) {
        if (!buf.empty()) buf += ' ';
        buf += t;
      }
      continue;
    }
    if (is_element(n)) {
      std::string tag = tagName(n);
      if (tag == "script" || tag == "style" || tag == "noscript" || tag == "svg") continue;
      // No break is written while buf is empty, so the text does not start with one.
      // "<div>One<p>Two</p></div>" gives "One", a break and " Two", whose leading space
      // normalizeText trims.
      if (opens_line(tag) && !buf.empty()) buf += '\n';
    }
    if (const GumboVector* kids = html_children(n))
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
  }
  return normalizeText(buf);
}

std::string normalizeText(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Collapse every run of white space into one space, then trim.
    std::string collapsed;
    bool in_space = false;
    std::size_t i = 0;
    while (i < line.size()) {
      char32_t cp = 0;
      std::size_t n = utf8_decode_one(line, i, cp);
      bool space = n > 0 && is_unicode_space(cp);
      // Without this step i would stay put and the loop would never end.
      if (n == 0) n = 1;  // a stray byte counts as text
      if (space) {
        in_space = true;
      } else {
        // The space is written only when text follows, so a run at either end of the line leaves
        // nothing.
        if (in_space && !collapsed.empty()) collapsed += ' ';
        in_space = false;
        collapsed.append(line.substr(i, n));
      }
      i += n;
    }
    // An empty line is kept only at the start or after one with text: "a  b\n\n\n c" gives "a b",
    // "" and "c", joined below as "a b\n\nc".
    if (!collapsed.empty() || lines.empty() || !lines.back().empty()) lines.push_back(std::move(collapsed));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  for (const auto& l : lines) {
    // Skips empty lines until there is text, which trims the top; the loop below trims the bottom.
    if (!out.empty() || !l.empty()) {
      if (!out.empty()) out += '\n';
      out += l;
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace velmora::kb::knowledge
