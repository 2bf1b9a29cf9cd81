/*
 * Checks that the UTF-8 validators give the same answer whichever kernel runs, and that lossy
 * conversion replaces only malformed bytes. The scalar kernel is the reference: it is first held
 * against a table of edge forms with known answers, then the vector kernels must agree with it on
 * randomly damaged text. Vector kernels that the processor lacks are left out, so the tests pass
 * there with less coverage.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "velmora/common/utf8.hpp"

using velmora::Utf8Kernel;

namespace {

std::vector<Utf8Kernel> vector_kernels() {
  std::vector<Utf8Kernel> out;
  for (Utf8Kernel k : {Utf8Kernel::Ssse3, Utf8Kernel::Avx2})
    if (velmora::utf8_kernel_supported(k)) out.push_back(k);
  return out;
}

const char* name(Utf8Kernel k) { return k == Utf8Kernel::Avx2 ? "avx2" : k == Utf8Kernel::Ssse3 ? "ssse3" : "scalar"; }

// The bytes end at the first nul, so no case can contain one.
struct Case {
  const char* bytes;
  bool valid;
};

// The forms at the edges of well-formedness, each valid or not on its own
// and so whatever well-formed text stands around it.
const Case kCases[] = {
    {"\xC2\x80", true},
    {"\xDF\xBF", true},
    {"\xE0\xA0\x80", true},
    {"\xED\x9F\xBF", true},
    {"\xEE\x80\x80", true},
    {"\xEF\xBF\xBD", true},
    {"\xF0\x90\x80\x80", true},
    {"\xF3\xBF\xBF\xBF", true},
    {"\xF4\x8F\xBF\xBF", true},
    {"\xE4\xB8\xAD\xF0\x9F\x98\x80\xC3\xA9", true},
    {"\xC0\x80", false},  // overlong
    {"\xC1\xBF", false},
    {"\xE0\x80\x80", false},
    {"\xE0\x9F\xBF", false},
    {"\xF0\x80\x80\x80", false},
    {"\xF0\x8F\xBF\xBF", false},
    {"\xED\xA0\x80", false},  // surrogates
    {"\xED\xBF\xBF", false},
    {"\xF4\x90\x80\x80", false},  // above U+10FFFF
    {"\xF4\xBF\xBF\xBF", false},
    {"\xF5\x80\x80\x80", false},
    {"\xF7\xBF\xBF\xBF", false},
    {"\xF8\x88\x80\x80\x80", false},
    {"\xFE", false},
    {"\xFF", false},
    {"\xC0", false},
    {"\xC1", false},
    {"\x80", false},  // lone continuation bytes
    {"\xBF", false},
    {"\xE4\xB8\xAD\x80", false},
    {"\xC2\x80\xBF", false},
    {"\xF0\x90\x80\x80\x80", false},
    {"\xC2", false},  // truncated
    {"\xE4\xB8", false},
    {"\xE0\xA0", false},
    {"\xF0\x90\x80", false},
    {"\xF4\x8F\xBF", false},
    {"\xF0", false},
    {"\xC2\x41", false},  // cut short by ASCII or a new lead byte
    {"\xE4\x41\x80", false},
    {"\xE4\xB8\x41", false},
    {"\xF0\x90\x80\x41", false},
    {"\xE4\xC2\x80", false},
};

// `n` bytes of well-formed text: ASCII, or Chinese with ASCII to fill up.
std::string filler(std::size_t n, bool multibyte) {
  // Chinese characters take three bytes each and ASCII fills the rest. For n = 8 that is two
  // characters and two letters, so the length is always exactly n.
  std::string s;
  for (std::size_t i = 0; multibyte && i + 3 <= n; i += 3) s += "\xE4\xB8\xAD";
  while (s.size() < n) s += 'a';
  return s;
}

// A wrong scalar answer ends this call before the other kernels are compared, but the caller's
// loops go on.
void expect_all_kernels(const std::string& text, bool valid, const std::string& where) {
  ASSERT_EQ(velmora::utf8_valid_with(Utf8Kernel::Scalar, text), valid) << where;
  EXPECT_EQ(velmora::utf8_valid(text), valid) << where;
  for (Utf8Kernel k : vector_kernels()) EXPECT_EQ(velmora::utf8_valid_with(k, text), valid) << where << " " << name(k);
}

}  // namespace

TEST(Utf8Valid, KernelsAgreeOnEdgeFormsAtEveryOffset) {
  ASSERT_TRUE(velmora::utf8_kernel_supported(velmora::utf8_kernel()));
  for (const Case& c : kCases) {
    const std::string bytes = c.bytes;
    for (bool multibyte : {false, true}) {
      // These offsets move each form across the 16-byte and 32-byte vector boundaries, and past 64
      // bytes.
      for (std::size_t at = 0; at <= 70; ++at) {
        const std::string where = testing::PrintToString(bytes) + " at " + std::to_string(at) +
                                  (multibyte ? " in Chinese" : " in ASCII");
        const std::string head = filler(at, multibyte) + bytes;
        // At the very end, followed by text, and ending a 128-byte text.
        expect_all_kernels(head, c.valid, where + ", last");
        // The longest form has 9 bytes, so head has at most 79 and neither subtraction, from 140
        // here or from 128 below, can wrap around.
        expect_all_kernels(head + filler(140 - head.size(), multibyte), c.valid, where + ", then text");
        expect_all_kernels(filler(128 - head.size(), false) + head, c.valid, where + ", ending at 128");
      }
    }
  }
}

TEST(Utf8Valid, KernelsAgreeOnMutatedText) {
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(20261227);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  int invalid = 0;
  for (int round = 0; round < 300000; ++round) {
    std::string s;
    const std::size_t len = pick(0, 200);
    while (s.size() < len) {
      // The four choices give characters of one, two, three and four bytes. The three-byte ranges
      // leave out the surrogates, so the text is well formed until it is damaged.
      switch (pick(0, 3)) {
        case 0: velmora::append_utf8(s, pick(0x20, 0x7E)); break;
        case 1: velmora::append_utf8(s, pick(0x80, 0x7FF)); break;
        case 2: velmora::append_utf8(s, pick(0, 1) ? pick(0x4E00, 0x9FFF) : pick(0xE000, 0xFFFF)); break;
        default: velmora::append_utf8(s, pick(0x10000, 0x10FFFF)); break;
      }
    }
    // Zero to three changes are made, so about a quarter of the texts stay untouched. The loop
    // stops on an empty string, where size() - 1 would wrap around.
    for (std::uint32_t m = pick(0, 3); m > 0 && !s.empty(); --m) {
      const std::size_t at = pick(0, static_cast<std::uint32_t>(s.size() - 1));
      switch (pick(0, 3)) {
        case 0: s[at] = static_cast<char>(pick(0, 255)); break;
        case 1: s.insert(at, 1, static_cast<char>(pick(0x80, 0xFF))); break;
        case 2: s.erase(at, 1); break;
        // Cutting the text here can leave a character incomplete at the end.
        default: s.resize(at); break;
      }
    }
    const bool want = velmora::utf8_valid_with(Utf8Kernel::Scalar, s);
    invalid += !want;
    for (Utf8Kernel k : vector_kernels())
      ASSERT_EQ(velmora::utf8_valid_with(k, s), want) << name(k) << " " << testing::PrintToString(s);
  }
  // Both answers must have been put to the test.
  EXPECT_GT(invalid, 30000);
  // The limits are 10% and 90% of the 300000 rounds.
  EXPECT_LT(invalid, 270000);
}

TEST(Utf8Lossy, LongTextKeepsItsValidPartsAndReplacesTheRest) {
  const std::string text = filler(90, true);
  EXPECT_EQ(velmora::utf8_lossy(text), text);
  // The surrogate becomes three replacement characters, because 0xA0 may not follow 0xED and each
  // byte is then malformed by itself. The cut-off 0xF0 0x9F is a proper start of a character, so
  // both bytes together become one.
  EXPECT_EQ(velmora::utf8_lossy(text + "\xED\xA0\x80" + text + "\xF0\x9F"),
            text + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + text + "\xEF\xBF\xBD");
}
