// The one-pass HTML reader against the HTML5 parser: wherever the reader
// takes a document, its text and title must be the parser's, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "html_pieces.hpp"
#include "internal/document/html_stream.hpp"
#include "internal/document/text.hpp"

namespace velmora::kb::document {
namespace {

// Whether the reader took `html`; fails the test where it took it and
// differs from the parser.
bool taken_as_parsed(std::string_view html) {
  // The result has two layers. An empty outer value means that the reader declines and the parser
  // must do the work; a filled one holds either the extracted text or an error. Only the first
  // makes this function return false.
  auto read = streamHTML(html);
  if (!read) return false;
  auto tree = parseHTMLTree(html);
  // Both sides must have succeeded before their fields are compared. If one failed, the failure is
  // recorded here and the function still returns true, because the reader did take the document.
  // PrintToString escapes control bytes, which would otherwise be lost in the message.
  EXPECT_TRUE(*read && tree) << testing::PrintToString(std::string(html));
  if (!*read || !tree) return true;
  EXPECT_EQ((*read)->body, tree->body) << testing::PrintToString(std::string(html));
  EXPECT_EQ((*read)->title, tree->title) << testing::PrintToString(std::string(html));
  return true;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The flag taken is a demand in both directions. With true, the reader must accept the document
// and agree with the parser; with false, it must decline. The html is a std::string so that a case
// can hold a NUL byte.
struct Case {
  const char* name;
  std::string html;
  bool taken;
};

// A decline where taken is true fails too, so a reader that grew more cautious than it needs to be
// would be noticed. For a document that is declined, the parser is not run at all. The checks are
// not fatal, so one bad case does not hide those after it.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(taken_as_parsed(c.html), c.taken) << c.name << ": " << c.html;
}

// What these cases share is that the tree's text order is the source order. Missing end tags do
// not disturb that: in a list written as li a, li b, the second start tag closes the first item
// where it stands. Stray signs count as text when no reference or tag can begin there, as in
// "a&b=c" or "1<2". Input that is odd but has one plain reading, such as carriage returns,
// controls or a heading closed by another heading's end tag, must be taken as well.
TEST(HtmlStream, DocumentsBuiltInSourceOrderAreRead) {
  expect_cases({
      {"a whole page",
       "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title> The  title </title>\n"
       "<link rel=\"stylesheet\" href=\"s.css\">\n<style>p > a { x: y }</style>\n"
       "<script>if (a < b && c) { d(\"</p>\"); }</script>\n</head>\n<body>\n<h1>Head</h1>\n"
       "<p>One <b>bold</b> and <a href=\"#x\">link</a>.</p>\n</body>\n</html>\n",
       true},
      {"no html, head or body tags", "plain <i>text</i> here", true},
      {"text before any tag", "  \n words first<p>then</p>", true},
      {"head elements before the body", "<meta x=1><title>T</title>text", true},
      {"comments everywhere", "<!-- a --><html><!-- b --><head><!--c--></head><body>x<!-- d -->y</body><!-- e -->",
       true},
      {"empty comment", "<p>a<!---->b</p>", true},
      {"processing instruction", "<?xml version=\"1.0\" encoding=\"utf-8\"?><html><body>x</body></html>", true},
      {"paragraphs closed by blocks", "<p>a<div>b</div><p>c<ul><li>d</ul><p>e<h2>f</h2>", true},
      {"list items closed by the next", "<ul><li>a<li>b<li>c</ul><ol><li><p>d<li>e</ol>", true},
      {"definition lists", "<dl><dt>a<dd>b<dt>c<dd>d</dl>", true},
      {"nested lists", "<ul><li>a<ul><li>b<li>c</ul><li>d</ul>", true},
      {"tables with implied parts", "<table><tr><td>1<td>2<tr><th>3</table>", true},
      {"table with sections and columns",
       "<table>\n<colgroup><col><col></colgroup>\n<thead><tr><th>h</th></tr></thead>\n"
       "<tbody>\n<tr>\n<td>a</td>\n</tr>\n</tbody></table>",
       true},
      {"col without colgroup", "<table><col><col><tr><td>x</td></tr></table>", true},
      {"tables in cells", "<table><tr><td><table><tr><td>in</td></tr></table>out</td></tr></table>", true},
      {"cell closed by the table's end", "<table><tr><td>a</table>after", true},
      {"blocks in cells", "<table><tr><td><div>a</div><p>b</td></tr></table>", true},
      {"void elements", "a<br>b<img src=x>c<hr>d<input type=checkbox checked>e<wbr>f", true},
      {"self-closing void elements", "a<br/>b<img src=\"x\" />c", true},
      {"self-closing flag on a normal element is ignored", "<div/>a</div>b", true},
      {"pre and listing", "<pre>\nline\n  indented</pre><listing>\nx</listing>", true},
      {"buttons", "<p>x<button class=\"copy\">copy</button>y</p>", true},
      {"svg", "<p>a<svg viewBox=\"0 0 1 1\"><path d=\"M0\"/><g><circle r=\"1\"></circle></g></svg>b</p>", true},
      {"self-closing svg", "a<svg/>b", true},
      {"svg camel case names", "<svg><clipPath><rect/></clipPath><linearGradient></linearGradient></svg>", true},
      {"unknown elements", "<x-card><my-tag>a</my-tag>b</x-card>", true},
      {"an unclosed unknown element", "<p>mail <user@example.org> here</p>more", true},
      {"formatting in order", "<b><i><u>x</u></i></b><code>y</code><tt>z</tt>", true},
      {"three nested of a kind", "<b><b><b>x</b></b></b>", true},
      {"character references", "<p>&lt;&gt;&amp;&quot;&apos;&nbsp;&copy;&mdash;&#65;&#x4F60;&#128512;</p>", true},
      {"references and ampersands in the title", "<title>a &amp; b &lt;c&gt; AT&T a&b=1</title>", true},
      {"ampersands that are text", "AT&T, a & b, a&&b, &= x", true},
      {"ampersand before a name without semicolon", "a&b=c&display=1", true},
      {"less-than signs that are text", "a < b, 1<2, <3, < p>", true},
      {"attributes of every form", "<p a=1 b='2' c=\"3\" d e = \"5\" f=g/h i=\"j>k\" l='m\"n' =o>x</p><p/ q>y</p>",
       true},
      {"upper-case names", "<P>a<BR>b</P><DIV CLASS=x>c</DIV>", true},
      {"end tags with attributes", "<p>a</p foo=\"bar\"><div>b</div x>", true},
      {"text after the body", "<body>x</body>\n<!-- c -->\n</html>\n", true},
      {"title in the body", "<body>a<title>T</title>b</body>", true},
      {"script and style in the body", "<body>a<script>x()</script>b<style>y</style>c</body>", true},
      {"script in a table", "<table><script>s</script><tr><td>x</td></tr></table>", true},
      {"headings closed by their own end tag", "<h1>a</h1><h2>b<span>c</span></h2>", true},
      {"elements still open at the end", "<div><p>a<span>b", true},
      {"unicode text", "<p>中文 ü 😀\u00a0\u3000x</p>", true},
      {"empty document", "", true},
      {"white space only", " \n\t ", true},
      {"an end tag for a paragraph that is not open", "x</p>y<div>z</p>w</div>", true},
      {"another heading's end tag", "<h1>x</h2>y<h3>z<span>w</h4>v", true},
      {"a form", "<p>a<form action=s><input name=q><input type=submit></form>b", true},
      {"text on both sides of a form's end tag", "<form>a &copy;</form>b<form><i>c</i>d</form>e", true},
      {"a form in a cell", "<table><tr><td><form><input></form></td></tr></table>", true},
      {"carriage returns", "<p>a\r\nb\rc\n\rd</p><title>t\ru</title><p\r>e</p\r\n>", true},
      {"controls and noncharacters",
       "<p>a\x01\x0b\x7f\xc2\x80\xc2\x9f\xef\xb7\x90\xef\xbf\xbe"
       "b</p><title>t\x02</title>",
       true},
      {"a control in a tag name", "<p\x01>a</p\x01>b", true},
      {"byte-order marks", "\xef\xbb\xbf<p>a\xef\xbb\xbf</p>", true},
  });
}

// Many of these need the parser to rebuild or move nodes. Closing b while i is open inside it
// makes HTML5 open a new i for the text that follows, and text directly in a table is moved in
// front of the table, so source order is no longer tree order. Others need special decoding: the
// reference to 128 becomes U+20AC, and "&copy" counts even without its semicolon. Declining costs
// only a parse; a wrong guess would change the text.
TEST(HtmlStream, WhatTheReaderDoesNotModelGoesToTheParser) {
  // The NUL case passes its length of 10, because a string built from the literal alone would end
  // after "<p>a". The last case opens 300 div elements, one of the few here whose fault is depth
  // and not its kind of markup.
  expect_cases({
      {"formatting closed by a paragraph's end", "<p><b>x</p>y", false},
      {"formatting closed by a block", "<p><i>x<div>y</div>", false},
      {"misnested formatting", "<b><i>x</b>y</i>", false},
      {"a link inside a link", "<a href=1>x<a href=2>y</a>", false},
      {"a stray end tag", "<p>x</span>y</p>", false},
      {"a heading inside a heading", "<h1>x<h2>y</h2></h1>", false},
      {"text directly in a table", "<table>x<tr><td>y</td></tr></table>", false},
      {"an element directly in a table", "<table><div>x</div></table>", false},
      {"a table inside an open paragraph", "<p>x<table><tr><td>y</td></tr></table>", false},
      {"a caption", "<table><caption>c</caption></table>", false},
      {"a form inside a form", "<form>a<form>b</form>", false},
      {"a form closed by its cell, then another", "<table><tr><td><form>a</td></tr></table><form>b</form>", false},
      {"a form in a table", "<table><form><tr><td>x</td></tr></form></table>", false},
      {"a form's end tag where another element is open", "<form><div>a</form>b", false},
      {"a select", "<select><option>a</select>", false},
      {"a textarea", "<textarea>a</textarea>", false},
      {"a template", "<template>a</template>", false},
      {"noscript", "<noscript>a</noscript>", false},
      {"math", "<math><mi>x</mi></math>", false},
      {"svg integration points", "<svg><foreignObject><p>x</p></foreignObject></svg>", false},
      {"svg title", "<svg><title>t</title></svg>", false},
      {"html inside svg", "<svg><p>x</p></svg>", false},
      {"a second body tag", "<body>x<body class=y>z", false},
      {"a frameset", "<frameset><frame></frameset>", false},
      {"head elements after the head", "<head></head><meta x=1><body>y</body>", false},
      {"text after the body's end", "<body>x</body>y", false},
      {"an unknown name closing another", "<x-a>1<x-b>2</x-a>3", false},
      {"a script with a comment opener", "<script><!-- x --></script>", false},
      {"an unterminated script", "<script>x", false},
      {"an unterminated comment", "a<!-- b", false},
      {"an abrupt comment", "a<!-->b", false},
      {"a comment ended by a bang", "a<!-- b --!>c", false},
      {"a bogus comment", "a<!b>c", false},
      {"cdata outside svg", "a<![CDATA[x]]>b", false},
      {"a late doctype", "<p>x<!DOCTYPE html>y", false},
      {"an unknown named reference", "a &zwj; b", false},
      {"a legacy reference without its semicolon", "a &copy 2024, &para=1", false},
      {"a numeric reference without its semicolon", "a &#65 b", false},
      {"a numeric reference the parser replaces", "&#128; &#0; &#xD800; &#x110000;", false},
      {"a reference to white space", "a&#32;b", false},
      {"a NUL", std::string("<p>a\0b</p>", 10), false},
      {"bytes that are not UTF-8", "<p>a\xff</p>", false},
      {"a tag cut by the end", "<p>a<span class=\"x", false},
      {"nesting past the bound", repeat("<div>", 300) + "x", false},
  });
}

// Documents put together at random from pieces that the reader models and
// pieces that it leaves to the parser.
TEST(HtmlStream, RandomDocumentsAreReadAsTheParserReadsThem) {
  // The pieces are drawn without regard to what is open, so end tags may come before start tags
  // and elements may overlap. Such documents reach combinations that the named cases above do not
  // list.
  const auto& pieces = test::kHtmlPieces;
  // The fixed seed makes a failure repeatable with the same build. The distributions are left to
  // the standard library, so another library may produce other documents from the same seed.
  std::mt19937 rng(29);
  int taken = 0;
  const int trials = 20000;
  for (int i = 0; i < trials; ++i) {
    std::string doc;
    // The number of pieces, 1 to 24, is drawn once when the loop starts; k then counts down. Short
    // documents matter here, since one piece that the reader does not model is enough to have the
    // whole document declined.
    for (int k = std::uniform_int_distribution<int>(1, 24)(rng); k > 0; --k)
      doc += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
    taken += taken_as_parsed(doc);
    // Stops at the first document that differs, so the log shows that one and not thousands of
    // others.
    if (HasFailure()) return;
  }
  // The comparison means something only where the reader takes documents.
  EXPECT_GT(taken, trials / 50);
}

// Well-formed documents of nested elements, as generators write them.
TEST(HtmlStream, RandomWellFormedDocumentsAreRead) {
  // The entry td is turned into a div below, so div is picked twice as often as the other blocks.
  // Some picks still lead to documents that the reader declines, for example a heading inside a
  // heading or a table inside an open paragraph.
  const std::vector<std::string> blocks = {"div", "p", "section", "blockquote", "li", "h2", "pre", "article", "td"};
  const std::vector<std::string> inlines = {"span", "a", "code", "em", "strong", "i", "b", "var", "kbd", "small"};
  // The words include white space alone, character references and text beyond ASCII, so collapsing
  // and decoding are tested at the borders between elements.
  const std::vector<std::string> words = {"alpha", "beta &amp; gamma", " ", "\n  ", "x&lt;y",
                                          "中文",  "&#x201C;q&#x201D;"};
  std::mt19937 rng(7);
  // Returns a copy of a random entry. The list must not be empty: the upper bound v.size() - 1
  // would wrap round to the largest size_t.
  auto pick = [&](const std::vector<std::string>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  };
  // Held in a std::function because the lambda calls itself, by name, through the captured
  // reference. It must therefore not outlive this variable.
  std::function<std::string(int)> element = [&](int depth) {
    std::string out;
    int n = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int k = 0; k < n; ++k) {
      // Kinds 0 and 1 are words, 2 an inline element, 3 a list, 4 a table and 5 a block. Past
      // depth 5 only words can be drawn, which ends the recursion: calls go no deeper than 6, far
      // from the nesting that the reader declines.
      int kind = std::uniform_int_distribution<int>(0, depth > 5 ? 1 : 5)(rng);
      if (kind <= 1) {
        out += pick(words);
      } else if (kind == 2) {
        std::string t = pick(inlines);
        // Inline elements hold words only and are closed at once, so formatting is not left open
        // across a block, a case that goes to the parser.
        out += "<" + t + " class=\"c\">" + pick(words) + "</" + t + ">";
      } else if (kind == 3) {
        // Both li end tags are left out on purpose: the second item closes the first, and the end
        // of the list closes the second. The table below omits its row and cell ends in the same
        // way.
        out += "<ul><li>" + element(depth + 1) + "<li>" + pick(words) + "</ul>";
      } else if (kind == 4) {
        out += "<table><tr><td>" + element(depth + 1) + "<td>" + pick(words) + "</table>";
      } else {
        std::string t = pick(blocks);
        if (t == "td") t = "div";
        out += "<" + t + ">" + element(depth + 1) + "</" + t + ">";
      }
    }
    return out;
  };
  int taken = 0;
  const int trials = 3000;
  for (int i = 0; i < trials; ++i) {
    // The title is drawn from the same words, so it may be white space alone or hold references,
    // and both sides must settle on the same title then too.
    std::string doc = "<!DOCTYPE html><html><head><title>" + pick(words) + "</title></head><body>" + element(0) +
                      "</body></html>";
    taken += taken_as_parsed(doc);
    if (HasFailure()) return;
  }
  // More than 1,500 of the 3,000 must be taken, a far higher share than for the random pieces,
  // since these documents close their elements in order.
  EXPECT_GT(taken, trials / 2);
}

// The HTML documentation of this machine, each file whole.
TEST(HtmlStream, PackageDocumentationIsReadAsTheParserReadsIt) {
  // At most 3,000 files are read, the first in sorted order, and files above the default limit of
  // 4 MiB are passed over.
  auto paths = test::corpus::files("/usr/share/doc", ".html", 3000);
  if (paths.empty()) GTEST_SKIP() << "no HTML documentation here";
  size_t taken = 0;
  for (const auto& p : paths) {
    std::string html = test::corpus::slurp(p);
    // The comparison is written out here instead of using taken_as_parsed, so that a failure names
    // the path rather than printing a whole file, and ASSERT ends the test at the first
    // difference.
    auto read = streamHTML(html);
    if (!read) continue;
    ++taken;
    auto tree = parseHTMLTree(html);
    ASSERT_TRUE(*read && tree) << p;
    ASSERT_EQ((*read)->title, tree->title) << p;
    ASSERT_EQ((*read)->body, tree->body) << p;
  }
  // The share is only printed: it depends on the packages installed, and a run in which the reader
  // takes nothing still passes.
  std::printf("read without the parser: %zu of %zu documents\n", taken, paths.size());
}

// Each token is looked at a bounded number of times, so long documents of
// many small tokens are read in one pass.
TEST(HtmlStream, LongDocumentsOfSmallTokensAreRead) {
  for (std::string_view piece :
       {"<!-- c -->x", "<p>a</p>", "<b>x</b>", "<br>", "a&amp;b", "<script>s</script>", "< "}) {
    // Each piece closes what it opens, so 100,000 copies make a long document and not a deep one,
    // and the depth bound is not reached. Comments give 1,100,000 bytes, for example. A reader
    // that went back to the start for each token would show up here as a very long run.
    std::string html = repeat(piece, 100'000);
    EXPECT_TRUE(taken_as_parsed(html)) << piece;
  }
}

TEST(HtmlStream, ACancelledTokenStopsTheReader) {
  CancellationToken ctx;
  ctx.cancel();
  auto read = streamHTML("<p>x</p>", &ctx);
  // The outer value must be set: cancellation is an answer of its own. If it came back as a
  // decline, the caller would go on to the full parser for work that was called off. The text has
  // no "parse html: " prefix at this level.
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().text(), "context canceled");
}

}  // namespace
}  // namespace velmora::kb::document
