/*
 * Turns a fetched page into an article by trying a fixed list of extractors in order and running
 * the first one whose host test passes. For HTML, an extractor parses the body into a tree, takes
 * title and text from a ranked list of places in it, puts the source lines before the text and
 * collects tags from the page's meta data. Plain text and Markdown skip the parse when no site
 * extractor claims the host. The extractors hold no state, so one shared list serves every call.
 */
#include "internal/knowledge/web_extract.hpp"

#include "internal/knowledge/html_toolkit.hpp"
#include "internal/knowledge/tags.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::knowledge {

namespace {

constexpr std::string_view kWeChatHost = "mp.weixin.qq.com";
constexpr std::string_view kZhihuHosts[] = {"zhuanlan.zhihu.com", "www.zhihu.com", "zhihu.com"};

// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// The order of the candidates is their rank. One made only of white space counts as missing, and
// the winner comes back trimmed.
std::string first_non_empty(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates)
    if (!trim_unicode_space(c).empty()) return trimmed(c);
  return {};
}

// Called once root() is null: either the page itself could not be parsed, or the token stopped the
// work and gives the reason.
std::string unparsed(const document::HtmlTree& tree, const CancellationToken* ctx) {
  if (tree.failure() == document::HtmlTree::Failure::Unparsed) return "parse html: cannot parse the page";
  return "parse html: " + document::stopReason(ctx);
}

// Keywords are split at commas and the "article:tag" values follow, so on a duplicate the
// keyword's place wins. "a, b,,a" splits into "a", " b", "" and "a", which normalizeTags reduces
// to "a" and "b".
std::vector<std::string> extractHTMLTags(const GumboNode* root) {
  std::vector<std::string> tags;
  std::string keywords = metaContent(root, "keywords");
  if (!keywords.empty()) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t comma = keywords.find(',', pos);
      tags.push_back(keywords.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      // The last piece has no comma after it, so the end test comes after the push.
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  for (auto& t : metaContents(root, "article:tag")) tags.push_back(std::move(t));
  return normalizeTags(tags);
}

class WeChatExtractor final : public HTTPExtractor {
 public:
  bool Match(std::string_view host) const override { return lower(host) == kWeChatHost; }
  Result<ExtractedArticle> Extract(const FetchedPage& page, const CancellationToken* ctx) const override {
    document::HtmlTree tree(page.Body, ctx);
    const GumboNode* root = tree.root();
    if (!root) return fail(unparsed(tree, ctx));
    ExtractedArticle a;
    a.Title = first_non_empty(
        {textByID(root, "activity-name"), metaContent(root, "og:title"), textByTag(root, "title")});
    std::string account = textByID(root, "js_name");
    std::string body = textByID(root, "js_content");
    // Tested before prependMeta, because its source line would make an empty body look like
    // content.
    if (trim_unicode_space(body).empty()) return fail("wechat article content not found");
    a.RawContent = prependMeta(body, "公众号", account, page.URL);
    a.ContentType = "text";
    a.SourceURL = page.URL;
    a.Tags = extractHTMLTags(root);
    return a;
  }
};

class ZhihuExtractor final : public HTTPExtractor {
 public:
  bool Match(std::string_view host) const override {
    std::string h = lower(host);
    // Whole host names are compared, so a subdomain outside the list falls through to the default
    // extractor.
    for (auto z : kZhihuHosts)
      if (h == z) return true;
    return false;
  }
  Result<ExtractedArticle> Extract(const FetchedPage& page, const CancellationToken* ctx) const override {
    document::HtmlTree tree(page.Body, ctx);
    const GumboNode* root = tree.root();
    if (!root) return fail(unparsed(tree, ctx));
    ExtractedArticle a;
    a.Title = first_non_empty(
        {metaContent(root, "og:title"), textByClass(root, "Post-Title"), textByTag(root, "title")});
    // Falls back from the column's text to an answer's block and then to any article element; the
    // result is already trimmed, so empty() is enough below.
    std::string body = first_non_empty(
        {textByClass(root, "Post-RichText"), textByClass(root, "RichContent-inner"), textByTag(root, "article")});
    if (body.empty()) return fail("zhihu article content not found");
    a.RawContent = prependMeta(body, "", "", page.URL);
    a.ContentType = "text";
    a.SourceURL = page.URL;
    a.Tags = extractHTMLTags(root);
    return a;
  }
};

class DefaultHTTPExtractor final : public HTTPExtractor {
 public:
  bool Match(std::string_view) const override { return true; }
  Result<ExtractedArticle> Extract(const FetchedPage& page, const CancellationToken* ctx) const override {
    std::string ct = lower(page.ContentType);
    ExtractedArticle a;
    a.SourceURL = page.URL;
    // A substring test, because the header may carry parameters such as a charset. This path sets
    // no title or tags and adds no source line; "text/plain" wins if both words occur.
    if (ct.find("text/plain") != std::string::npos || ct.find("markdown") != std::string::npos) {
      a.RawContent = trimmed(page.Body);
      a.ContentType = ct.find("text/plain") != std::string::npos ? "text" : "markdown";
      return a;
    }
    document::HtmlTree tree(page.Body, ctx);
    const GumboNode* root = tree.root();
    if (!root) return fail(unparsed(tree, ctx));
    a.Title = first_non_empty({metaContent(root, "og:title"), textByTag(root, "title")});
    // Goes from the narrowest container to the widest, so that menus and footers in the body come
    // in only when the page marks no main part.
    std::string body = first_non_empty({textByTag(root, "article"), textByAttr(root, "role", "main"),
                                        textByTag(root, "main"), textByTag(root, "body")});
    a.RawContent = prependMeta(body, "", "", page.URL);
    a.ContentType = "text";
    a.Tags = extractHTMLTags(root);
    return a;
  }
};

}  // namespace

const std::vector<std::unique_ptr<HTTPExtractor>>& defaultExtractors() {
  // Built once, on first use, under the language's thread-safe static initialisation. The list is
  // never destroyed, so the reference stays valid even during program exit.
  static const auto* list = [] {
    auto* v = new std::vector<std::unique_ptr<HTTPExtractor>>();
    v->push_back(std::make_unique<WeChatExtractor>());
    v->push_back(std::make_unique<ZhihuExtractor>());
    // Matches every host, so it has to stay last: an extractor added after it would never run.
    v->push_back(std::make_unique<DefaultHTTPExtractor>());
    return v;
  }();
  return *list;
}

Result<ExtractedArticle> extract(const FetchedPage& page, const CancellationToken* ctx) {
  std::string host = hostOf(page.URL);
  for (const auto& e : defaultExtractors())
    if (e->Match(host)) return e->Extract(page, ctx);
  return fail("no http extractor matched");
}

std::string prependMeta(std::string_view body, std::string_view label, std::string_view value, std::string_view url) {
  std::string out;
  // For label "L", value "v", url "u" and body "b" the result is "L: v\n来源: u\n\nb"; with label,
  // value and url empty it is just "b".
  if (!label.empty() && !value.empty()) {
    out += label;
    out += ": ";
    out += trim_unicode_space(value);
    out += '\n';
  }
  if (!url.empty()) {
    out += "来源: ";
    out += url;
    out += '\n';
  }
  if (!out.empty()) out += '\n';
  out += trim_unicode_space(body);
  return out;
}

}  // namespace velmora::kb::knowledge
