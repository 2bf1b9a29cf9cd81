// Parsing and splitting of text nobody here wrote: package documentation and
// the Chinese message catalogues of this machine. Skipped where absent.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "internal/document/document.hpp"
#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {
namespace {

bool same(const Document& a, const Document& b) {
  return a.title == b.title && a.body == b.body && a.content_type == b.content_type && a.word_count == b.word_count &&
         a.content_hash == b.content_hash;
}

bool same(const std::vector<Chunk>& a, const std::vector<Chunk>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].index != b[i].index || a[i].content != b[i].content || a[i].token_count != b[i].token_count) return false;
  return true;
}

// Rules every chunk list obeys, whatever the text.
void expect_well_formed(const std::vector<Chunk>& chunks, std::int64_t size, const std::string& what) {
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    ASSERT_EQ(c.index, static_cast<std::int64_t>(i)) << what;
    ASSERT_FALSE(c.content.empty()) << what;
    ASSERT_EQ(utf8::trim(c.content), c.content) << what << " chunk " << i;
    ASSERT_EQ(c.token_count, utf8::count(c.content)) << what << " chunk " << i;
    ASSERT_LE(c.token_count, size) << what << " chunk " << i;
  }
}

// For valid UTF-8: chunks are pieces of the body in order, with nothing but
// white space left between them, overlapping within a section, and a heading
// line only ever as a chunk's first line.
void expect_covers(const std::string& body, const std::vector<Chunk>& chunks, std::int64_t overlap, bool repeats,
                   const std::string& what) {
  size_t prev_pos = 0, covered = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string& c = chunks[i].content;
    // A piece starts after the one before, at most `overlap` code points
    // (4 bytes each at most) before where that one ended.
    size_t from = i == 0 ? 0 : std::max(prev_pos + 1, covered - std::min(covered, size_t(overlap) * 4));
    // Where the text repeats, take the first occurrence that reaches past
    // the text covered so far, as every piece but a white-space tail does.
    size_t pos = body.find(c, from);
    for (size_t p = pos; p != std::string::npos && i > 0; p = body.find(c, p + 1)) {
      if (p + c.size() > covered) {
        pos = p;
        break;
      }
      if (p > covered) break;
    }
    ASSERT_NE(pos, std::string::npos) << what << " chunk " << i;
    if (pos > covered) {
      ASSERT_TRUE(utf8::trim(std::string_view(body).substr(covered, pos - covered)).empty())
          << what << ": text lost before chunk " << i;
    }
    size_t nl = c.find('\n');
    std::string_view first_line = std::string_view(c).substr(0, nl);
    // A heading line of "#"s and a blank is trimmed to the "#"s alone.
    bool new_section = isHeading(first_line) || first_line.find_first_not_of('#') == std::string_view::npos;
    if (i > 0 && !new_section && repeats) {
      ASSERT_LT(pos, covered) << what << ": no overlap at chunk " << i;
    }
    for (size_t at = nl; at != std::string::npos; at = c.find('\n', at + 1)) {
      size_t end = c.find('\n', at + 1);
      ASSERT_FALSE(isHeading(std::string_view(c).substr(at + 1, end == std::string::npos ? end : end - at - 1)))
          << what << ": heading inside chunk " << i;
    }
    prev_pos = pos;
    covered = std::max(covered, pos + c.size());
  }
  ASSERT_TRUE(utf8::trim(std::string_view(body).substr(std::min(covered, body.size()))).empty())
      << what << ": text lost at the end";
}

TEST(RealText, PackageDocumentation) {
  struct Kind {
    std::string suffix, type;
  };
  size_t seen = 0, html_with_text = 0;
  for (const Kind& k : {Kind{".md", "markdown"}, Kind{".html", "html"}, Kind{".htm", "html"}}) {
    for (const auto& path : velmora::test::corpus::files("/usr/share/doc", k.suffix, 150)) {
      std::string raw = velmora::test::corpus::slurp(path);
      if (raw.empty()) continue;
      ++seen;
      auto d = Parse(raw, k.type, "");
      ASSERT_TRUE(d) << path;
      EXPECT_FALSE(d->title.empty()) << path;
      EXPECT_EQ(d->word_count, utf8::count(d->body)) << path;
      EXPECT_EQ(d->content_hash.find_first_not_of("0123456789abcdef"), std::string::npos) << path;
      EXPECT_EQ(d->content_hash.size(), 32u) << path;
      if (k.type == "html" && !d->body.empty()) ++html_with_text;
      auto again = Parse(raw, k.type, "");
      EXPECT_TRUE(again && same(*d, *again)) << "unstable parse: " << path;

      auto chunks = Split(d->body, {});
      expect_well_formed(chunks, 800, path.string());
      expect_covers(d->body, chunks, 100, true, path.string());
      EXPECT_TRUE(same(chunks, Split(d->body, {}))) << "unstable split: " << path;

      // The other readings must not fail either.
      for (std::string_view other : {"text", "markdown", "html"}) ASSERT_TRUE(Parse(raw, other, "")) << path;
    }
  }
  if (seen == 0) GTEST_SKIP() << "no documentation under /usr/share/doc";
  RecordProperty("documents", static_cast<int>(seen));
  if (html_with_text == 0) GTEST_SKIP() << "no HTML documentation with text";
}

TEST(RealText, LongMixedChineseAndEnglish) {
  std::string text = velmora::test::corpus::mixed_chinese_english(2 << 20);
  if (text.empty()) GTEST_SKIP() << "no Chinese message catalogues";
  auto d = Parse(text, "text", "");
  ASSERT_TRUE(d);
  for (SplitConfig cfg : {SplitConfig{}, SplitConfig{200, 30}, SplitConfig{50, 0}, SplitConfig{1000, 999}}) {
    std::int64_t size = cfg.chunk_size < 1 ? 800 : cfg.chunk_size;
    std::int64_t overlap = cfg.chunk_size < 1 ? 100 : cfg.chunk_overlap;
    // Pieces are longer than six tenths of the size, so a smaller overlap
    // always repeats text; a larger one may not.
    bool repeats = overlap > 0 && overlap <= size * 6 / 10;
    // With an overlap near the size a piece may repeat most of the one
    // before it, which makes its place in repeated text ambiguous.
    bool placeable = overlap <= size / 2;
    std::string what = "size " + std::to_string(size);
    auto chunks = Split(d->body, cfg);
    ASSERT_GT(chunks.size(), 100u);
    expect_well_formed(chunks, size, what);
    if (placeable) expect_covers(d->body, chunks, overlap, repeats, what);
  }
  // The same text with markup around it parses the same way every time.
  std::string md = "# 标题 Title\n\n" + text.substr(0, 200000);
  auto a = Parse(md, "markdown", ""), b = Parse(md, "markdown", "");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(same(*a, *b));
  EXPECT_EQ(a->title, "标题 Title");
}

TEST(RealText, DamagedBytesNeverBreakTheRules) {
  std::string text = velmora::test::corpus::mixed_chinese_english(1 << 16).substr(0, 1 << 16);
  if (text.empty()) GTEST_SKIP() << "no Chinese message catalogues";
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::string damaged = text;
    for (int i = 0; i < 200; ++i) {
      size_t at = rng() % damaged.size();
      damaged[at] = static_cast<char>(rng() % 4 == 0 ? '#' : rng() % 4 == 1 ? '\n' : static_cast<int>(rng() % 256));
    }
    for (std::string_view type : {"text", "markdown", "html"}) {
      auto d = Parse(damaged, type, "");
      ASSERT_TRUE(d);
      ASSERT_FALSE(d->title.empty());
      ASSERT_EQ(d->word_count, utf8::count(d->body));
      expect_well_formed(Split(d->body, {120, 20}), 120, "round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace velmora::kb::document
