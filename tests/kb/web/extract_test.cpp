// Site extractors and the HTML toolkit they share, on small pages.
#include <gtest/gtest.h>

#include "internal/knowledge/html_toolkit.hpp"
#include "internal/knowledge/web_extract.hpp"

using namespace velmora::kb::knowledge;

namespace {

FetchedPage page(std::string url, std::string body, std::string ct = "text/html; charset=utf-8") {
  FetchedPage p;
  p.URL = std::move(url);
  p.Body = std::move(body);
  p.ContentType = std::move(ct);
  return p;
}

}  // namespace

TEST(WebExtract, WeChatArticleGetsAccountAndSourceLines) {
  auto a = extract(page("https://MP.weixin.qq.com/s/abc",
                        "<html><head><title>T</title><meta property='og:title' content='OG'></head><body>"
                        "<h1 id='activity-name'> 标题 </h1><a id='js_name'> 某公众号 </a>"
                        "<div id='js_content'><p>第一段</p><p>第二段</p><script>x()</script></div></body></html>"));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Title, "标题");
  EXPECT_EQ(a->RawContent, "公众号: 某公众号\n来源: https://MP.weixin.qq.com/s/abc\n\n第一段\n第二段");
  EXPECT_EQ(a->ContentType, "text");
  EXPECT_EQ(a->SourceURL, "https://MP.weixin.qq.com/s/abc");

  auto missing = extract(page("https://mp.weixin.qq.com/s/x", "<div id='js_content'>  </div>"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "wechat article content not found");
}

TEST(WebExtract, ZhihuPrefersRichTextAndMatchesItsHostsWithAPort) {
  const char* html = "<title>t</title><article>art</article><div class='x Post-RichText y'>rich</div>";
  for (const char* url : {"https://zhuanlan.zhihu.com/p/1", "https://www.zhihu.com:8443/q", "http://ZHIHU.com/a"}) {
    auto a = extract(page(url, html));
    ASSERT_TRUE(a) << url;
    EXPECT_EQ(a->RawContent, std::string("来源: ") + url + "\n\nrich") << url;
    EXPECT_EQ(a->Title, "t");
  }
  auto none = extract(page("https://zhuanlan.zhihu.com/p/2", "<p>only a paragraph</p>"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "zhihu article content not found");
  // Another host of the same site is a general page.
  auto other = extract(page("https://api.zhihu.com/p/3", "<p>only a paragraph</p>"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->RawContent, "来源: https://api.zhihu.com/p/3\n\nonly a paragraph");
}

TEST(WebExtract, GeneralPageBodyChoiceAndTitle) {
  struct Case {
    const char* html;
    const char* body;
    const char* title;
  } cases[] = {
      {"<title>T</title><meta property='og:title' content=' OG '><article>A</article><main>M</main>", "A", "OG"},
      {"<title>T</title><div role='main'>R</div><main>M</main>", "R", "T"},
      {"<main>M</main><p>rest</p>", "M", ""},
      {"<p>one</p><p>two</p>", "one\ntwo", ""},
      {"<body></body>", "", ""},
  };
  for (const auto& c : cases) {
    auto a = extract(page("http://example.test/x", c.html));
    ASSERT_TRUE(a) << c.html;
    EXPECT_EQ(a->RawContent, std::string("来源: http://example.test/x\n\n") + c.body) << c.html;
    EXPECT_EQ(a->Title, c.title) << c.html;
  }
}

TEST(WebExtract, PlainTextAndMarkdownPagesAreTakenWhole) {
  auto t = extract(page("http://e.test/a.txt", "  line one\n<b>two</b>  ", "Text/Plain; charset=utf-8"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RawContent, "line one\n<b>two</b>");
  EXPECT_EQ(t->ContentType, "text");
  EXPECT_TRUE(t->Tags.empty());
  EXPECT_TRUE(t->Title.empty());
  auto m = extract(page("http://e.test/a.md", "# Head\n", "text/markdown"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ContentType, "markdown");
  EXPECT_EQ(m->RawContent, "# Head");
}

TEST(WebExtract, TagsFromKeywordsThenArticleTags) {
  auto a = extract(page("http://e.test/",
                        "<meta name='keywords' content='a, b,, a'><meta property='article:tag' content='c'>"
                        "<meta property='article:tag' content=' '><p>x</p>"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Tags, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HtmlToolkit, TextOfSkipsScriptsAndBreaksAtBlocks) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>one</p><p>two</p>", "one\ntwo"},
      {"text<div><p>para</p></div>", "text\n\npara"},
      {"a<script>bad()</script><style>.x{}</style><noscript>n</noscript><svg><text>s</text></svg>b", "a b"},
      {"<p>  spaced \t  words  </p>", "spaced words"},
      {"x<br>y", "x\ny"},
      {"<ul><li>1</li><li>2</li></ul>", "1\n2"},
  };
  for (const auto& c : cases) {
    velmora::kb::document::HtmlTree tree(std::string("<body>") + c.html + "</body>");
    EXPECT_EQ(textByTag(tree.root(), "body"), c.text) << c.html;
  }
}

TEST(HtmlToolkit, AttributesAndMetasCompareExactly) {
  velmora::kb::document::HtmlTree tree(
      "<meta name='description' content='by name'><meta property='description' content='by property'>"
      "<div id='Main'>upper</div><div id='main'>lower</div><span class='a  b'>cls</span>"
      "<meta property='og:title'><meta property='og:title' content='later'>");
  EXPECT_EQ(textByID(tree.root(), "main"), "lower");
  EXPECT_EQ(textByClass(tree.root(), "b"), "cls");
  EXPECT_EQ(textByClass(tree.root(), "a b"), "");
  EXPECT_EQ(metaContent(tree.root(), "description"), "by name");
  // The first matching meta decides even without content.
  EXPECT_EQ(metaContent(tree.root(), "og:title"), "");
  EXPECT_EQ(metaContents(tree.root(), "og:title"), (std::vector<std::string>{"later"}));
}

TEST(HtmlToolkit, NormalizeTextKeepsOneEmptyLineOfARun) {
  EXPECT_EQ(normalizeText("\n\n  a   b \n\n\n\n c\n\n"), "a b\n\nc");
  EXPECT_EQ(normalizeText("x\u3000\u3000y"), "x y");
  EXPECT_EQ(normalizeText(""), "");
}

TEST(HtmlToolkit, DeepNestingDoesNotOverflowTheStack) {
  std::string html;
  for (int i = 0; i < 20000; ++i) html += "<div>";
  html += "deep";
  velmora::kb::document::HtmlTree tree(html);
  EXPECT_EQ(textByTag(tree.root(), "body").find("deep") != std::string::npos, true);
}

TEST(WebExtract, PrependMeta) {
  EXPECT_EQ(prependMeta(" body ", "公众号", " n ", "u"), "公众号: n\n来源: u\n\nbody");
  EXPECT_EQ(prependMeta("body", "公众号", "", "u"), "来源: u\n\nbody");
  EXPECT_EQ(prependMeta(" body ", "", "", ""), "body");
}
