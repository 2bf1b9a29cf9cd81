// HTML that would make the parser's work grow faster than the document:
// nesting, attributes, formatting elements closed implicitly. Each is
// answered with its text. Before the guard of html_guard.hpp, "<div>"×200,000
// took about four minutes to parse, so ctest's time limit fails these tests
// on such code; with it each takes well under a second (a few under the
// sanitizers).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/document/document.hpp"
#include "internal/document/html_guard.hpp"
#include "internal/document/html_tree.hpp"

namespace velmora::kb::document {
namespace {

// Joins n copies of s; the exact size is reserved first, so inputs of several megabytes are built
// without regrowing the string. An n of zero gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Opens n times, writes the text once, then closes n times. A pattern of several tags multiplies
// the depth: the list pattern opens three elements a copy, so 100,000 copies ask for 300,000
// levels. The close string must list its end tags innermost first, or the input becomes misnested
// as well as deep.
std::string nested(std::string_view open, std::string_view text, std::string_view close, std::size_t n) {
  return repeat(open, n) + std::string(text) + repeat(close, n);
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. On failure it hands back
// an empty Document, so the caller's own comparisons still run without reading a value that is not
// there.
Document must_parse(std::string_view html) {
  auto d = Parse(html, "html", "");
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
  return d ? *d : Document{};
}

// Counts with an explicit stack, since recursion here would itself depend on the depth under test.
// The node type is checked before v.element is read, because only element nodes use that union
// member. The root must not be null: callers assert it first.
std::size_t count_elements(const GumboNode* root, GumboTag tag) {
  std::size_t n = 0;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* x = stack.back();
    stack.pop_back();
    if (x->type == GUMBO_NODE_ELEMENT && x->v.element.tag == tag) ++n;
    if (const GumboVector* kids = html_children(x))
      for (unsigned i = 0; i < kids->length; ++i) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  }
  return n;
}

// Gives the number of edges from the root to its deepest node, so a lone root has depth 0. Each
// stack entry carries its own depth, because siblings are popped long after their parent has gone.
std::size_t depth_of(const GumboNode* root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [x, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (const GumboVector* kids = html_children(x))
      for (unsigned i = 0; i < kids->length; ++i)
        stack.push_back({static_cast<const GumboNode*>(kids->data[i]), d + 1});
  }
  return deepest;
}

// Each shape takes a different route through tree building: plain blocks, formatting, table parts
// with their implied sections, lists, links, foreign content and unknown names. The page has no
// title element, so its title must come from the first line of the body, which is the same text.
TEST(DeepHtml, NestingShapesAreAnsweredWithTheirText) {
  struct Shape {
    const char* open;
    const char* close;
  };
  const Shape shapes[] = {{"<div>", "</div>"},
                          {"<b>", "</b>"},
                          {"<span>", "</span>"},
                          {"<p><b id=x>", "</b></p>"},
                          {"<table><tr><td>", "</td></tr></table>"},
                          {"<ul><li><i>", "</i></li></ul>"},
                          {"<blockquote><a href=/>", "</a></blockquote>"},
                          {"<svg><g>", "</g></svg>"},
                          {"<x-y>", "</x-y>"}};
  for (const Shape& s : shapes) {
    // "<div>"×200,000 took the landed parser four minutes, "<b>"×100,000
    // four seconds.
    std::size_t n = std::string_view(s.open) == "<div>" ? 200'000 : 100'000;
    Document d = must_parse(nested(s.open, "deep text", s.close, n));
    EXPECT_EQ(d.body, "deep text") << s.open;
    EXPECT_EQ(d.title, "deep text") << s.open;
  }
}

TEST(DeepHtml, AnEightMebibytePageOfOpenElementsParses) {
  // About 1.5 million levels: none of the walks may recurse per level.
  for (std::string_view open : {"<i>", "<div>"}) {
    // Sized by the tag length plus one, the page stays under 8 MiB: the i tag gives 8,388,608 / 4
    // = 2,097,152 copies, the div tag 8,388,608 / 6 = 1,398,101. Nothing is closed, so the depth
    // comes from start tags alone.
    std::string html = repeat(open, (std::size_t{8} << 20) / (open.size() + 1)) + "bottom";
    HtmlTree tree(html);
    ASSERT_TRUE(tree.root());
    // This bounds the built tree itself rather than the time spent, with eight levels of slack
    // over kMaxHTMLDepth.
    EXPECT_LE(depth_of(tree.root()), kMaxHTMLDepth + 8);
    if (open == "<i>") {
      EXPECT_EQ(must_parse(html).body, "bottom");
    }
  }
}

TEST(DeepHtml, TextBelowTheDepthBoundIsKeptInOrderOnItsOwnLines) {
  std::string html;
  const int n = 3000;
  for (int i = 0; i < n; ++i) html += "<div>w" + std::to_string(i);
  for (int i = 0; i < n; ++i) html += "</div>";
  html += "after";
  Document d = must_parse(html);
  // Each search starts where the last word ended, so a word that moved ahead of an earlier one is
  // not found and the test stops there. This checks order as well as presence.
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    std::string word = "w" + std::to_string(i);
    std::size_t found = d.body.find(word, at);
    ASSERT_NE(found, std::string::npos) << word;
    at = found + word.size();
  }
  EXPECT_TRUE(d.body.ends_with("after")) << d.body.substr(d.body.size() - 40);
  // A dropped block element leaves its line break: the words below the
  // bound stand on lines of their own.
  EXPECT_NE(d.body.find("\nw2999"), std::string::npos);
}

TEST(DeepHtml, ElementsAboveTheBoundKeepTheirPlace) {
  // The end tag of the article comes after 100,000 levels of div. It must still close the article,
  // so that the paragraph follows it as a sibling and its text is set off by an empty line.
  std::string html = "<article id=a>" + nested("<div>", "inside", "</div>", 100'000) + "</article><p id=p>next</p>";
  HtmlTree tree(html);
  ASSERT_TRUE(tree.root());
  EXPECT_EQ(count_elements(tree.root(), GUMBO_TAG_ARTICLE), 1u);
  EXPECT_EQ(count_elements(tree.root(), GUMBO_TAG_P), 1u);
  EXPECT_EQ(must_parse(html).body, "inside\n\nnext");
}

// The names a0, a1 and so on are distinct, so none can be dropped as a duplicate, and a parser
// that compares each new name with those before it does quadratic work.
TEST(DeepHtml, ManyAttributesAreCutToTheBound) {
  std::string tag = "<div id=first";
  for (int i = 0; i < 200'000; ++i) tag += " a" + std::to_string(i) + "=v";
  tag += ">kept</div>";
  HtmlTree tree(tag);
  ASSERT_TRUE(tree.root());
  EXPECT_EQ(must_parse(tag).body, "kept");

  // Here each tag has one attribute only, but HTML5 adds the attributes of a repeated body or html
  // tag to the element already open. The 200,000 tags therefore pile their attributes onto two
  // elements, which a limit per tag alone would not hold back.
  std::string merged;
  for (int i = 0; i < 100'000; ++i) merged += "<body b" + std::to_string(i) + "><html h" + std::to_string(i) + ">";
  EXPECT_EQ(must_parse(merged + "text").body, "text");
}

TEST(DeepHtml, FormattingClosedImplicitlyIsNotClonedAgain) {
  // Spec parsers clone the open <b> (and its megabyte of attribute) into
  // every later paragraph.
  std::string html = "<p><b title=\"" + std::string(1 << 20, 'A') + "\">bold</p>" + repeat("<p>x</p>", 5000);
  HtmlTree tree(html);
  ASSERT_TRUE(tree.root());
  EXPECT_EQ(count_elements(tree.root(), GUMBO_TAG_B), 1u);
  EXPECT_EQ(count_elements(tree.root(), GUMBO_TAG_P), 5001u);
  EXPECT_TRUE(must_parse(html).body.starts_with("bold\nx\nx"));

  // The ids differ, so HTML5's limit of three identical entries in the list of open formatting
  // elements does not apply. Without a guard, each paragraph would reopen the b elements of those
  // before it. The paragraphs hold no text, so only the last one shows in the body.
  std::string distinct;
  for (int i = 0; i < 20'000; ++i) distinct += "<p><b id=b" + std::to_string(i) + "></p>";
  EXPECT_EQ(must_parse(distinct + "<p>end").body, "end");
}

TEST(DeepHtml, OrdinaryDocumentsAreParsedAsTheyStand) {
  for (std::string_view html : {
           "<!doctype html><html><head><title>T</title></head><body><p>a <b>b</b></p><ul><li>1<li>2</ul></body>",
           "<table><tr><td>a<td>b<tr><td>c</table><p>x<p>y",
           "<div><p>one<p>two</div><script>if (a < b) { x('<div>'); }</script><svg><title>s</title></svg>",
       })
    EXPECT_FALSE(boundHTML(html)) << html;
  // Implicitly closed formatting gets its own end tag; the text is the one
  // the document had.
  EXPECT_EQ(must_parse("<p><b>one<p>two</b> three").body, "one\ntwo three");
  // The end of a div breaks the line but its start does not: "a" stands alone, while "b" and the
  // "c" of the next div share a line.
  EXPECT_EQ(must_parse("<div><i>a</div>b<div>c</div>").body, "a\nb c");
}

// Inside script and textarea the tokenizer sees only text up to the matching end tag. A guard that
// counted these tags as open elements would report a change to a document that is in fact flat, so
// boundHTML must answer false.
TEST(DeepHtml, RawTextIsNotReadAsMarkup) {
  std::string script = "<script>" + repeat("<div>", 10'000) + "</script>";
  EXPECT_FALSE(boundHTML(script + "<p>after</p>"));
  EXPECT_EQ(must_parse(script + "<p>after</p>").body, "after");
  std::string textarea = "<textarea>" + repeat("<b>", 1000) + "</textarea>";
  EXPECT_FALSE(boundHTML(textarea));
}

// A token cancelled by hand and one whose time has run out give different error texts, both behind
// the prefix "parse html: ". The timeout of zero has already expired when Parse is called, so the
// result does not depend on the machine's speed.
TEST(DeepHtml, ACancelledTokenStopsTheParse) {
  std::string html = nested("<div>", "x", "</div>", 50'000);
  CancellationToken cancelled;
  cancelled.cancel();
  auto d = Parse(html, "html", "", &cancelled);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "parse html: context canceled");

  CancellationToken late = CancellationToken().with_timeout(std::chrono::milliseconds(0));
  d = Parse(html, "html", "", &late);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "parse html: context deadline exceeded");

  // At this level there is no error text: the root is null and failure() tells the cause, so the
  // root has to be checked before the tree is walked.
  HtmlTree tree(html, &cancelled);
  EXPECT_FALSE(tree.root());
  EXPECT_EQ(tree.failure(), HtmlTree::Failure::Cancelled);

  // Text needs no parser: a token changes nothing there.
  EXPECT_TRUE(Parse("plain", "text", "", &cancelled));
}

// The overload with a token returns a result that can fail, the one without returns the chunks
// directly. With a live token both must cut the 1,200,000 bytes into the same number of chunks; a
// cancelled token yields an error and not the chunks made so far.
TEST(DeepHtml, SplitStopsForItsToken) {
  std::string body = repeat("word. ", 200'000);
  CancellationToken live;
  auto chunks = Split(body, {}, live);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), Split(body, {}).size());
  CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = Split(body, {}, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "split: context canceled");
}

}  // namespace
}  // namespace velmora::kb::document
