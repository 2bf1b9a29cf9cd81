/*
 * Checks Split on short synthetic texts whose cut points can be worked out by hand. The text is
 * divided at heading lines, and a section longer than the size is cut into pieces, preferably just
 * after a break character near the end of the piece. Sizes and overlaps count code points, and the
 * next piece starts the overlap before the last cut. Pieces are trimmed, and those left empty are
 * dropped without using up an index.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/document/document.hpp"
#include "internal/document/text.hpp"

namespace velmora::kb::document {
namespace {

std::vector<std::string> contents(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.content);
  return out;
}

// A text of n code points, none of them a break character.
std::string letters(size_t n) {
  // The 26-letter cycle makes slices with slightly different starts compare unequal, so a cut that
  // is off by one is noticed.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// An overlap that is negative or not below the size becomes size / 8: for size 100 that is 12, so
// the second piece starts at 88. For size 1 it is 0, which still lets the split advance.
TEST(Split, Parameters) {
  struct Case {
    std::int64_t size, overlap;
    size_t length;
    std::vector<std::pair<size_t, size_t>> pieces;  // [begin, end) into the text
  } cases[] = {
      {0, 500, 1000, {{0, 800}, {700, 1000}}},  // defaults, the given overlap ignored
      {-5, 0, 1000, {{0, 800}, {700, 1000}}},
      {100, 100, 150, {{0, 100}, {88, 150}}},  // overlap >= size: size / 8
      {100, -1, 150, {{0, 100}, {88, 150}}},
      {100, 0, 250, {{0, 100}, {100, 200}, {200, 250}}},
      {100, 99, 102, {{0, 100}, {1, 101}, {2, 102}}},
      {1, 5, 3, {{0, 1}, {1, 2}, {2, 3}}},
      {100, 10, 100, {{0, 100}}},             // exactly size: one piece
      {100, 10, 101, {{0, 100}, {90, 101}}},  // size + 1
  };
  for (const auto& c : cases) {
    std::string text = letters(c.length);
    std::vector<std::string> want;
    for (auto [b, e] : c.pieces) want.push_back(text.substr(b, e - b));
    EXPECT_EQ(contents(Split(text, {c.size, c.overlap})), want) << c.size << "/" << c.overlap << "/" << c.length;
  }
}

TEST(Split, BreakSearchReachesSixTenthsOfTheSize) {
  // size 100: the scan covers positions 99 down to 60.
  for (auto [at, cut] : std::vector<std::pair<size_t, size_t>>{{60, 61}, {59, 100}, {99, 100}, {75, 76}}) {
    std::string text = letters(150);
    text[at] = '.';
    auto chunks = Split(text, {100, 10});
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].content, text.substr(0, cut)) << at;
    // The overlap counts back from the real cut, not from the full size: with the break at 60 the
    // cut is 61 and the next piece starts at 51.
    EXPECT_EQ(chunks[1].content, text.substr(cut - 10, std::min<size_t>(100, 150 - (cut - 10)))) << at;
  }
}

TEST(Split, BreakCharacters) {
  // Each break character ends the first piece; commas of either width do not.
  for (std::string brk : {"\n", "!", ".", ";", "?", "。", "！", "；", "？"}) {
    // Seventy letters put the break at position 70, inside the scanned range, and the total of
    // over 100 code points forces a cut. The newline is then trimmed off the first piece, while
    // the other marks stay.
    std::string text = letters(70) + brk + letters(50);
    auto chunks = Split(text, {100, 0});
    ASSERT_EQ(chunks.size(), 2u) << brk;
    EXPECT_EQ(chunks[0].content, letters(70) + (brk == "\n" ? "" : brk));
    EXPECT_EQ(chunks[1].content, letters(50));
  }
  for (std::string comma : {",", "，", "、", ":"}) {
    std::string text = letters(70) + comma + letters(50);
    auto chunks = Split(text, {100, 0});
    ASSERT_EQ(chunks.size(), 2u);
    // A full 100 code points means the scan found no break and cut at the size.
    EXPECT_EQ(chunks[0].token_count, 100) << comma;
  }
}

// The character takes 3 bytes in UTF-8, so 100 of them are 300 bytes. The second piece starts at
// 80 and holds the remaining 70.
TEST(Split, CountsCodePointsNotBytes) {
  std::string zh;
  for (int i = 0; i < 150; ++i) zh += "字";
  auto chunks = Split(zh, {100, 20});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].token_count, 100);
  EXPECT_EQ(chunks[0].content.size(), 300u);
  EXPECT_EQ(chunks[1].token_count, 70);
}

// A heading is optional ASCII blanks, one or more "#" and then a blank. "###" fails for want of
// that blank.
TEST(Split, HeadingLines) {
  struct Case {
    std::string line;
    bool heading;
  } cases[] = {
      {"# a", true},
      {"  ## word", true},
      {"\t###\tx", true},
      {"####### seven", true},
      {"# ", true},
      {"#a", false},
      {"###", false},
      {"#!x", false},
      {"x # y", false},
      {"", false},
      {"　# full-width blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHeading(c.line), c.heading) << c.line;

  auto chunks = Split("intro\n#tag line\n  ## Part\nbody\n\n# Next\n\n  \n", {});
  EXPECT_EQ(contents(chunks), (std::vector<std::string>{"intro\n#tag line", "## Part\nbody", "# Next"}));
}

// Positions 10 to 19 are the dropped piece, yet "b" gets index 1, so the numbering has no gap.
TEST(Split, SectionsNeverShareAChunkAndIndexesRunOn) {
  // The second piece of the first section is white space only and dropped.
  std::string text = letters(10) + std::string(10, ' ') + "b\n# h\nc";
  auto chunks = Split(text, {10, 0});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(contents(chunks), (std::vector<std::string>{letters(10), "b", "# h\nc"}));
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(chunks[i].token_count, static_cast<std::int64_t>(chunks[i].content.size()));
  }
}

TEST(Split, EmptyAndWhiteSpaceGiveNothing) {
  for (std::string_view t : {"", " ", "\n\n\t", "\u3000\u00a0", "\n   \n"}) EXPECT_TRUE(Split(t, {}).empty());
}

// The literal is broken after \xff because a hex escape takes in all the hex digits that follow,
// and "c" and "d" are such digits.
TEST(Split, InvalidUtf8) {
  // Not cut: the bytes are kept.
  std::string small =
      "ab\xff"
      "cd\xe4\xb8";
  auto kept = Split(small, {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content, small);
  EXPECT_EQ(kept[0].token_count, 7);

  // Cut: each bad byte is one code point and comes out as U+FFFD.
  std::string big = "\xff" + letters(9) + "\xe4\xb8" + letters(5);  // 17 code points
  auto cut = Split(big, {10, 0});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].content, "\uFFFD" + letters(9));
  EXPECT_EQ(cut[1].content, "\uFFFD\uFFFD" + letters(5));
  EXPECT_EQ(cut[1].token_count, 7);
}

// The full stop at position 60 is the last place the scan reaches. The wide blanks after it open
// the second piece and are trimmed there.
TEST(Split, TrimsPiecesOfUnicodeWhiteSpace) {
  std::string text = letters(60) + ".\u3000\u2003 " + letters(60);
  auto chunks = Split(text, {100, 0});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, letters(60) + ".");
  EXPECT_EQ(chunks[1].content, letters(60));
}

// Adding such a size or overlap to a position could overflow. INT64_MIN is below 1, so the default
// size applies and 50 letters fit in one piece.
TEST(Split, HugeSizesAndOverlapsAreSafe) {
  std::string text = letters(50);
  EXPECT_EQ(contents(Split(text, {INT64_MAX, INT64_MAX})), std::vector<std::string>{text});
  EXPECT_EQ(contents(Split(text, {INT64_MAX, INT64_MAX - 1})), std::vector<std::string>{text});
  EXPECT_EQ(Split(text, {INT64_MIN, INT64_MIN}).size(), 1u);
}

}  // namespace
}  // namespace velmora::kb::document
