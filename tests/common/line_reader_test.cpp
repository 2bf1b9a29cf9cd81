/*
 * Checks how a byte stream is split into lines and how UTF-8 text is repaired, validated and
 * trimmed. The reader tests send bytes through a pipe from a second thread, collect what
 * LineReader returns until the stream ends, and compare the whole list of lines. The UTF-8 tests
 * call their functions directly on short strings.
 */
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmora/common/line_reader.hpp"
#include "velmora/common/utf8.hpp"

using velmora::Fd;
using velmora::LineReader;

namespace {
std::vector<std::string> lines_of(const std::string& bytes, std::size_t max_line = 0, int* dropped = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Written from a thread: more than a pipe holds would block otherwise.
  std::thread writer([&] {
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
  });
  LineReader r = max_line ? LineReader(Fd(p[0]), max_line,
                                       [dropped] {
                                         if (dropped) ++*dropped;
                                       })
                          : LineReader{Fd(p[0])};
  std::vector<std::string> out;
  for (;;) {
    auto l = r.next();
    EXPECT_TRUE(l);
    // Two ways out: a false l is a read error, already reported by the check above, while a false
    // *l is the end of the stream. An empty line is neither, so it is collected as "".
    if (!l || !*l) break;
    out.push_back(**l);
  }
  writer.join();
  return out;
}
}  // namespace

TEST(LineReader, SplitsAtLineFeedAndDropsTheCarriageReturn) {
  EXPECT_EQ(lines_of("a\r\nb\n\nc\rd\nlast"), (std::vector<std::string>{"a", "b", "", "c\rd", "last"}));
  EXPECT_TRUE(lines_of("").empty());
}

TEST(LineReader, ReadsPastALineThatIsNotUtf8) {
  EXPECT_EQ(lines_of("{\"a\":\xff}\n\xe4\xbd\xa0\xe5\xa5\xbd\nnext\n"),
            (std::vector<std::string>{"{\"a\":\xEF\xBF\xBD}", "你好", "next"}));
}

TEST(LineReader, LongLinesAcrossReads) {
  std::string big(100000, 'x');
  // The input is 200001 bytes, and the second line has no line feed, so it is returned only
  // because the stream ends.
  EXPECT_EQ(lines_of(big + "\n" + big), (std::vector<std::string>{big, big}));
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "é"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xe4\xbd", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xf0\x9f\x98\x80", "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::utf8_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when the lossy decoding leaves it unchanged, so the table needs no
    // column for validity.
    EXPECT_EQ(velmora::utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(velmora::trim_unicode_space("\u3000 \t v2.3.2\n\u00a0"), "v2.3.2");
  EXPECT_EQ(velmora::trim_unicode_space(" \u2028 "), "");
  EXPECT_EQ(velmora::trim_unicode_space("a b"), "a b");
  // The blank after the bad byte goes, but \xff itself is not taken for white space and stays.
  EXPECT_EQ(velmora::trim_unicode_space("\xff "), "\xff");
}

// With a limit, a longer line is dropped whole, once reported, and the
// lines around it come through; a line of exactly the limit is kept.
TEST(LineReader, LinesOverTheLimitAreDropped) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    int dropped;
  };
  const std::string big(100000, 'x');
  const Case cases[] = {
      {"a\n" + big + "\nb\n", {"a", "b"}, 1},
      {big + big + "\nb", {"b"}, 1},  // spans many reads
      {"a\n" + big, {"a"}, 1},        // dropped at the end of the stream
      {std::string(1000, 'y') + "\n" + big + "\n" + big + "\n", {std::string(1000, 'y')}, 2},
  };
  for (const auto& c : cases) {
    int dropped = 0;
    // The limit is 1000 bytes: the 1000 'y' are kept, and the two long lines after them count as 2
    // drops.
    EXPECT_EQ(lines_of(c.bytes, 1000, &dropped), c.lines);
    EXPECT_EQ(dropped, c.dropped);
  }
}
