// A list cut into pieces at guessed element boundaries: kept only when
// every guess was a real boundary and every piece was taken, with the items
// in order; otherwise nothing written and the reader where it stood.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/models/json/list_pieces.hpp"

namespace velmora::shell::json {
namespace {

// An item writer that copies each element as it stands and declines the
// element {"no":1}.
auto copying_writer() {
  return [](TextReader& r, std::string& out) {
    const std::size_t at = r.pos();
    if (!r.skip_value()) return false;
    const std::string_view v = r.text().substr(at, r.pos() - at);
    if (v == R"({"no":1})") return false;
    out += v;
    return true;
  };
}

std::string elements(int n, int from = 0) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += (i > from ? "," : "") + std::string(R"({"i":)") + std::to_string(i) + "}";
  return s;
}

TEST(ListPieces, KeepsPiecesOnlyWhenEveryJointHolds) {
  const std::string filler(60, 'x');
  struct Case {
    const char* name;
    std::string list;
    std::size_t pieces;
    bool taken;
  } cases[] = {
      {"empty", "[]", 4, false},
      {"one", "[" + elements(1) + "]", 4, false},
      {"two", "[" + elements(2) + "]", 8, true},
      {"exactly_as_many_as_pieces", "[" + elements(4) + "]", 4, true},
      {"more_than_pieces", "[" + elements(40) + "]", 3, true},
      {"more_pieces_than_elements", "[" + elements(3) + "]", 8, true},
      {"one_piece_asked", "[" + elements(40) + "]", 1, false},
      // A first element without a key: the guess is the next "},{", here
      // within a string whose text reads as the end of a list. The piece
      // from there is taken, but the piece before it never ends on its
      // start.
      {"guess_within_a_string", R"([{},{"n":")" + filler + R"(},{}]"},{"n":"b"}])", 2, false},
      // The same where the string's text reads as nothing: the piece from
      // there declines.
      {"guess_within_a_string_that_declines", R"([{},{"n":")" + filler + R"(},{x"},{"n":"b"}])", 2, false},
      // With the first element's key the guess passes over the string.
      {"key_passes_over_a_string", R"([{"n":"a"},{"n":")" + filler + R"(},{}]"},{"n":"b"}])", 2, true},
      // ... but not over a nested record with that key: the guess within
      // the nested list is taken as a list's end, and no joint holds.
      {"key_within_a_nested_record", R"([{"n":"a"},{"m":[")" + filler.substr(0, 20) + R"(",{"n":1},{"n":2}]}])", 2,
       false},
      {"declined_in_the_second_piece", "[" + elements(10) + R"(,{"no":1},)" + elements(19, 11) + "]", 3, false},
      {"declined_in_the_last_piece", "[" + elements(30) + R"(,{"no":1}])", 3, false},
      {"declined_in_the_first_piece", R"([{"no":1},)" + elements(30) + "]", 3, false},
      {"broken_in_the_last_piece", "[" + elements(30) + R"(,{"i":}])", 3, false},
      {"unclosed", "[" + elements(30), 3, false},
      {"white_space_between", "[" + elements(10) + ", " + elements(10, 10) + ",\n" + elements(10, 20) + "]", 3, true},
  };
  for (const Case& c : cases) {
    const std::string text = c.list + R"(,"after":1})";
    TextReader r(text, 0, 1);
    std::string out = "kept";
    const bool taken = write_list_in_pieces(r, out, copying_writer, ListSplit{c.pieces});
    EXPECT_EQ(taken, c.taken) << c.name;
    if (taken) {
      // The items as the one-thread reading writes them, the reader past
      // the closing bracket at the depth it had.
      std::string want = "kept";
      TextReader whole(c.list);
      whole.advance();
      bool first = true, done = false;
      auto writer = copying_writer();
      for (bool any = false; whole.next_element(first, done) && !done; any = true) {
        if (any) want += ",";
        ASSERT_TRUE(writer(whole, want)) << c.name;
      }
      EXPECT_EQ(out, want) << c.name;
      EXPECT_EQ(r.pos(), c.list.size()) << c.name;
      EXPECT_EQ(r.depth(), 1) << c.name;
    } else {
      EXPECT_EQ(out, "kept") << c.name;
      EXPECT_EQ(r.pos(), 0u) << c.name;
    }
  }
}

TEST(ListPieces, ShortListsAreNotCutUnlessAsked) {
  const std::string text = "[" + elements(100) + "]";
  TextReader r(text);
  std::string out;
  EXPECT_FALSE(write_list_in_pieces(r, out, copying_writer));
  EXPECT_EQ(detail::piece_starts(text, 1, {}).size(), 1u);
}

// Lists cut on many threads at once, more than there are helpers: each
// caller takes back the pieces no helper began, and every list is whole.
TEST(ListPieces, ManyCallersAtOnce) {
  const std::string text = "[" + elements(200) + "]";
  const std::string want = elements(200);
  std::vector<std::thread> callers;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        TextReader r(text);
        std::string out;
        if (!write_list_in_pieces(r, out, copying_writer, ListSplit{4}) || out != want) ++wrong[t];
      }
    });
  for (auto& c : callers) c.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
}  // namespace velmora::shell::json
