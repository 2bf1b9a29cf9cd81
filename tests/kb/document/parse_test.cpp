/*
 * Checks what Parse makes of plain text, Markdown and HTML: the body, title, code point count,
 * content hash and stored type, and the errors for input it refuses. The two format tables run
 * through expect_extraction, which calls must_parse for each case and compares the results. HTML
 * is also extracted by two routes, parseHTML and parseHTMLTree, which must agree on fixed and
 * random input. The last tests give very deep or malformed input, where the main demand is that
 * parsing ends normally with a usable document.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/document/document.hpp"
#include "internal/document/text.hpp"

namespace velmora::kb::document {
namespace {

// A title left empty asks Parse to derive one from the content. After a failure the caller gets an
// empty Document, so its own checks fail in the normal way.
Document must_parse(std::string_view content, std::string_view type, std::string_view title = "") {
  auto d = Parse(content, type, title);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
  return d ? *d : Document{};
}

// The given title does not make up for missing content, and the error is the same for each type,
// including the empty type that stands for text.
TEST(Parse, EmptyContentFails) {
  for (std::string_view type : {"", "text", "markdown", "html"}) {
    auto d = Parse("", type, "title");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "empty content");
  }
}

// Emptiness is judged on the raw content, before trimming. Three blanks are therefore accepted and
// give an empty body with the fallback title, and callers must expect a valid document from which
// Split makes no chunks.
TEST(Parse, WhiteSpaceTextIsNotEmpty) {
  Document d = must_parse("   ", "text");
  EXPECT_EQ(d.body, "");
  EXPECT_EQ(d.title, "untitled");
  EXPECT_EQ(d.word_count, 0);
  EXPECT_TRUE(Split(d.body, {}).empty());
}

// There is no folding of case and no trimming, so "Markdown" and "markdown " are both refused, and
// the error repeats the type just as given. An empty type is accepted and stored as "text", so
// later readers of the document do not meet an empty one.
TEST(Parse, ContentTypeIsComparedExactly) {
  for (std::string_view type : {"Markdown", "HTML", "Text", " text", "pdf", "markdown "}) {
    auto d = Parse("x", type, "");
    ASSERT_FALSE(d) << type;
    EXPECT_EQ(d.error().text(), "unsupported content_type: " + std::string(type));
  }
  EXPECT_EQ(must_parse("x", "").content_type, "text");
  EXPECT_EQ(must_parse("x", "text").content_type, "text");
  EXPECT_EQ(must_parse("x", "markdown").content_type, "markdown");
  EXPECT_EQ(must_parse("x", "html").content_type, "html");
}

// The hash is the first 32 hex digits, 16 bytes, of the SHA-256. It is taken before trimming, so
// one blank at the end changes it even where the body would stay the same. Type and title do not
// enter it: the same content submitted under another type has the same hash.
TEST(Parse, HashDependsOnRawContentOnly) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(must_parse("abc", "text").content_hash, "ba7816bf8f01cfea414140de5dae2223");
  std::string raw = "# Title\n\nSome *text*.";
  std::string h = must_parse(raw, "text").content_hash;
  EXPECT_EQ(must_parse(raw, "markdown").content_hash, h);
  EXPECT_EQ(must_parse(raw, "html").content_hash, h);
  EXPECT_EQ(must_parse(raw, "markdown", "another title").content_hash, h);
  EXPECT_NE(must_parse(raw + " ", "markdown").content_hash, h);
}

// Trimming covers the ideographic space U+3000 as well as ASCII blanks. Despite its name,
// word_count holds code points: 2 Chinese characters, a comma, a blank and 5 letters make 9, where
// the bytes would be 13.
TEST(Parse, TextBodyIsTrimmedAndCountedInCodePoints) {
  Document d = must_parse("\u3000 \t你好, world\n\n", "text");
  EXPECT_EQ(d.body, "你好, world");
  EXPECT_EQ(d.word_count, 9);
  EXPECT_EQ(d.title, "你好, world");
}

// Seven bytes, seven counts: "a", "b", 0xff, 0xc3 without its continuation, "(", and then 0xe4 and
// 0xb8, the start of a cut sequence, which count as two and not as one.
TEST(Parse, InvalidUtf8BytesCountOneEach) {
  Document d = must_parse("ab\xff\xc3(\xe4\xb8", "text");
  EXPECT_EQ(d.body, "ab\xff\xc3(\xe4\xb8");  // kept as given
  EXPECT_EQ(d.word_count, 7);
}

// A given title wins and is not even trimmed. Otherwise lines are tried in turn: leading "#" signs
// and surrounding blanks go, and a line with nothing left is passed over, so "###" gives way to
// "Real title" two lines below. If no line is left the title is "untitled". The result is cut to
// 80 characters.
TEST(Parse, Titles) {
  struct Case {
    std::string content, type, given, want;
  } cases[] = {
      {"body", "text", "  Given ", "  Given "},  // the caller's title as given
      {"# Heading\n\nbody", "markdown", "Given", "Given"},
      {"###\n\n## Real title  \nmore", "text", "", "Real title"},
      {"###\n  ## spaced\n", "text", "", "## spaced"},  // "#" is removed only at the very start
      {"###\n#\n", "text", "", "untitled"},
      {std::string(100, 'x'), "text", "", std::string(80, 'x')},
      {std::string(80, 'y'), "text", "", std::string(80, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.content, c.type, c.given).title, c.want) << c.content;

  // 100 Chinese characters: the title keeps the first 80.
  std::string zh;
  // Each of these characters takes 3 bytes in UTF-8, so the wanted title is 240 bytes long. A cut
  // at 80 bytes would leave 26 whole characters and a broken one.
  for (int i = 0; i < 100; ++i) zh += "文";
  std::string want;
  for (int i = 0; i < 80; ++i) want += "文";
  EXPECT_EQ(must_parse(zh, "text").title, want);
}

// An empty wanted title means: the first line of the body.
struct ExtractCase {
  std::string name, content, body, title;
};

void expect_extraction(std::string_view type, const std::vector<ExtractCase>& cases) {
  for (const auto& c : cases) {
    Document d = must_parse(c.content, type);
    EXPECT_EQ(d.body, c.body) << c.name;
    // The fallback is the first line of the body that Parse returned, unaltered; without a line
    // break, find gives npos and substr takes the whole body. A body that starts with "#" needs
    // its title spelled out, since Parse strips the signs and this line does not.
    EXPECT_EQ(d.title, c.title.empty() ? d.body.substr(0, d.body.find('\n')) : c.title) << c.name;
    EXPECT_EQ(d.content_type, type);
  }
}

// The title is the first level-1 heading even when a lower heading comes before it, so "## x"
// followed by "# One" gives "One". Dropped constructs leave their surroundings as they were:
// inline math between two blanks leaves both, hence "a  b". List items add no separator, so two
// items become "onetwo". Trimming applies to the ends of the whole body, which is why the first of
// two empty headings keeps its blank and the last does not.
TEST(Parse, Markdown) {
  expect_extraction(
      "markdown",
      {
          {"heading and paragraph", "# A\n\nB **c**", "# A\nB c", "A"},
          {"no level-1 heading", "## Sub\n\ntext", "## Sub\ntext", "Sub"},
          {"first level-1 heading wins", "## x\n\n# One\n\n# Two", "## x\n\n# One\n\n# Two", "One"},
          {"soft break stays, hard break is a blank", "a\nb\\\nc", "a\nb c", "a"},
          {"list items run together", "- one\n- two\n\nafter", "onetwo\n\nafter", "onetwo"},
          {"nested list", "1. a\n   - b\n2. c", "abc", "abc"},
          {"block quote", "> q1\n> q2\n\n> \n", "> q1\nq2", "> q1"},
          {"fenced code kept as held", "```go\n  x := 1\n\n```\n\nafter", "x := 1\n\n\n\nafter", "x := 1"},
          {"table dropped", "| a | b |\n|---|---|\n| 1 | 2 |\n\nafter", "after", "after"},
          {"raw html block dropped", "<div>\nhidden\n</div>\n\nafter", "after", "after"},
          {"inline html writes nothing", "a <b>bold</b> c", "a bold c", "a bold c"},
          {"rule dropped", "a\n\n---\n\nb", "a\n\nb", "a"},
          {"inline code and links", "use `x()` see [docs](http://e.x) ![pic](p.png)", "use x() see docs pic", ""},
          {"entities", "a &amp; b &#20320; &lt;", "a & b 你 <", ""},
          {"explicit heading id", "# Title {#custom}\n\nx", "# Title\nx", "Title"},
          {"heading needs a space", "#hashtag\n\nx", "#hashtag\n\nx", "hashtag"},
          {"strikethrough", "~~gone~~ here", "gone here", ""},
          {"inline math writes nothing", "a $x^2$ b", "a  b", ""},
          {"only headings", "# A\n## B\n### C", "# A\n\n## B\n\n### C", "A"},
          {"only empty headings", "#\n##\n", "# \n\n##", "untitled"},
      });
}

// Line breaks come from the ends of block elements. After "a b" two div elements close, giving the
// empty line, while the end of the list adds none after its last item. Longer runs of breaks
// shrink to one empty line, and a paragraph with only a no-break space counts as empty. In "Hello,
// world !" the blank before the sign comes from the end of the text node "world".
TEST(Parse, Html) {
  expect_extraction(
      "html",
      {
          {"title, paragraphs, script",
           "<html><head><title> T </title></head><body><p>a</p><script>x</script><p>b</p></body></html>", "a\nb", "T"},
          {"every text node is followed by a blank", "<p>Hello, <b>world</b>!</p>", "Hello, world !", ""},
          {"block elements end lines", "<div>a<div>b</div></div><ul><li>c</li><li>d</li></ul>x<br>y",
           "a b\n\nc\nd\nx\ny", "a b"},
          {"empty lines collapse to one", "<p>a</p><p> </p><div></div><p>\u00a0</p><p>b</p>", "a\n\nb", "a"},
          {"style and noscript skipped", "<body><style>p{}</style><noscript>n</noscript><p>v</p></body>", "v", "v"},
          {"head text and comments write nothing", "<head><meta x><!-- c --></head><body><!-- c -->t</body>", "t", "t"},
          {"last title wins, even in svg", "<title>A</title><body>x<svg><title>B</title></svg></body>", "x B", "B"},
          {"table rows", "<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3", "1 2"},
          {"entities decoded", "<p>&lt;tag&gt; &amp; &#x4f60;</p>", "<tag> & 你", ""},
          {"text without markup", "plain words", "plain words", ""},
          {"white space inside text collapses", "<p>a \t\u00a0\u3000 b</p>", "a b", ""},
          {"a line break inside text stays", "<p>a \r\n  b</p>", "a\nb", "a"},
      });
}

// parseHTML gives a text without markup without the HTML5 parser: every
// input, plain or not, must come out as the parser's tree gives it.
TEST(Parse, HtmlWithoutMarkupAsTheParserGivesIt) {
  // ASSERT leaves only this lambda, so after a failure the loops below go on with the next input.
  // Success is checked first because both results are then dereferenced.
  auto same = [](std::string_view in) {
    auto fast = parseHTML(in);
    auto tree = parseHTMLTree(in);
    ASSERT_TRUE(fast && tree) << in;
    EXPECT_EQ(fast->body, tree->body) << testing::PrintToString(std::string(in));
    EXPECT_EQ(fast->title, tree->title) << testing::PrintToString(std::string(in));
  };
  const std::string_view cases[] = {
      "plain words",
      "  \t\n\f leading and trailing \n\n  ",
      "lines\n\n\n\napart\nand\n joined",
      "\u00a0\u3000 unicode spaces \u2028 around \u00a0",
      "中文 text, émoji 😀 and ü",
      "\f",
      " \n\t ",
      "\v vertical tab",
      "a\r\nb\rc",
      std::string_view("nul\0inside", 11),
      "\xef\xbb\xbf"
      "byte-order mark",
      "not \xff UTF-8 \xc3",
      "next line \u0085 control \x7f \x01",
      "noncharacters \ufdd0 \uffff \U0010fffe",
      "a & b",
      "a < b",
      "a > b = c; \"quoted\" 'single' /slash/ `tick`",
  };
  for (std::string_view c : cases) same(c);
  // Random strings of the pieces above, plain and not.
  const std::string_view pieces[] = {"a",        " ",        "\n",       "\t",
                                     "\f",       "\v",       "\r",       "&",
                                     "<",        ">",        "\xc3\xa9", "中",
                                     "\xc2\xa0", "\xc2\x85", "\xff",     "\xef\xbb\xbf",
                                     "\u3000",   "\x7f",     "#",        std::string_view("\0", 1)};
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string in;
    for (int k = std::uniform_int_distribution<int>(1, 12)(rng); k > 0; --k) {
      // Appending a string_view uses its stored length, so the piece that is a single NUL byte is
      // really added.
      in.append(pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)]);
    }
    same(in);
  }
}

TEST(Parse, DeeplyNestedInputDoesNotCrash) {
  // Far deeper than a walk or teardown that recursed per level could go.
  const int depth = 200000;
  std::string html;
  for (int i = 0; i < depth; ++i) html += "<span>";
  html += "<div><p>deep</p></div>";
  for (int i = 0; i < depth; ++i) html += "</span>";
  EXPECT_EQ(must_parse(html, "html").body, "deep");

  // These div elements are not closed at all, so the end of the input has to close 10,000 of them.
  std::string divs;
  for (int i = 0; i < 10000; ++i) divs += "<div>";
  EXPECT_EQ(must_parse(divs + "x", "html").body, "x");

  // However many quotes enclose the text, the body shows a single "> " marker.
  std::string quote(depth, '>');
  quote += " deep\n";
  EXPECT_EQ(must_parse(quote, "markdown").body, "> deep");

  // The indent grows from 0 to 78 blanks in steps of two and then starts again, which makes 500
  // runs of 40 nested items. Items are joined without a separator, so the count is one for each
  // "x", 20,000 in all.
  std::string lists;
  for (int i = 0; i < 20000; ++i) lists += std::string(static_cast<size_t>(i % 40) * 2, ' ') + "- x\n";
  EXPECT_EQ(must_parse(lists, "markdown").word_count, 20000);

  // None of these brackets and asterisks finds a partner, so they stay in the body as text and the
  // count is 400,000. A search for a partner that started afresh at each sign would take quadratic
  // time.
  std::string unclosed = std::string(depth, '[') + std::string(depth, '*');
  EXPECT_EQ(must_parse(unclosed, "markdown").word_count, 2 * depth);
}

TEST(Parse, NulAndInvalidBytesInMarkupDoNotCrash) {
  // The length is given because the literal holds a NUL. The 17 bytes end with 0xc3, a UTF-8 lead
  // byte with nothing after it, so decoding must stop at the end of the input.
  std::string raw("<p>a\0b\xff\xfe</p>\n# h\xc3\n", 17);
  for (std::string_view type : {"markdown", "html", "text"}) {
    auto d = Parse(raw, type, "");
    ASSERT_TRUE(d) << type;
    EXPECT_FALSE(d->title.empty());
    EXPECT_EQ(d->content_hash.size(), 32u);
  }
}

}  // namespace
}  // namespace velmora::kb::document
