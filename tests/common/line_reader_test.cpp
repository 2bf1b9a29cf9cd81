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
std::vector<std::string> lines_of(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Written from a thread: more than a pipe holds would block otherwise.
  std::thread writer([&] {
    EXPECT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(p[1]);
  });
  LineReader r{Fd(p[0])};
  std::vector<std::string> out;
  for (;;) {
    auto l = r.next();
    EXPECT_TRUE(l);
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
  EXPECT_EQ(lines_of(big + "\n" + big), (std::vector<std::string>{big, big}));
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "é"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xe4\xbd", "\xEF\xBF\xBD"},                  // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xf0\x9f\x98\x80", "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(velmora::utf8_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(velmora::trim_unicode_space("\u3000 \t v2.3.2\n\u00a0"), "v2.3.2");
  EXPECT_EQ(velmora::trim_unicode_space(" \u2028 "), "");
  EXPECT_EQ(velmora::trim_unicode_space("a b"), "a b");
  EXPECT_EQ(velmora::trim_unicode_space("\xff "), "\xff");
}
