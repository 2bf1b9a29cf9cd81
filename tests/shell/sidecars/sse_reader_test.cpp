// The event-stream reader and its options, both block parsers, the finish
// record, the listener's notices and retry delays.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/models/publish.hpp"
#include "shell/sidecars/kb_sse.hpp"
#include "shell/sidecars/sse.hpp"
#include "shell/sidecars/sse_listener.hpp"

using namespace velmora::shell;

namespace {

// Each piece is one feed() call, so where the text is cut is part of the case.
struct ReaderCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> blocks;
  std::string rest;  // what finish() gives
};

// The blocks of `pieces` fed in turn, and the step of the last feed.
std::pair<std::vector<std::string>, SseReader::Step> read_blocks(SseReader& r, const std::vector<std::string>& pieces) {
  std::vector<std::string> got;
  // Each feed overwrites the step, so only the last one is seen; a table case that expects
  // Overflow must cause it with its final piece.
  SseReader::Step step = SseReader::Step::More;
  for (const auto& p : pieces) {
    step = r.feed(p, [&](std::string_view b) {
      // The view is copied at once, as it need not stay valid after the callback returns.
      // Returning true asks the reader to go on.
      got.emplace_back(b);
      return true;
    });
  }
  return {got, step};
}

// Splits by byte, not by character, so cuts fall inside UTF-8 sequences and between a CR and its
// LF.
std::vector<std::string> bytes_of(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

TEST(SseReader, CutsDecodesAndNormalisesAcrossPieces) {
  const std::string zhong = "\xE4\xB8\xAD";  // 中
  const std::string fffd = "\xEF\xBF\xBD";
  // Blocks come out with line ends folded to LF and without the blank line that closed them, and
  // finish() drops trailing line ends from the rest. In the fourth case the pieces join to "data:
  // 1", CR LF, "data: 2", CR LF CR LF: each CR pairs with the LF that opens the next piece, giving
  // one block of two lines. Without that pairing the first CR LF would count as a blank line and
  // split it.
  const std::vector<ReaderCase> cases = {
      {"two events in one piece with CR LF",
       {"event: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\r\n\r\n"},
       {"event: a\ndata: 1", "event: b\ndata: 2"},
       ""},
      {"an event over several pieces is cut once its blank line arrives",
       {"event: a\nda", "ta: 1\n", "\n"},
       {"event: a\ndata: 1"},
       ""},
      {"a cut between the two line feeds", {"event: a\n", "\nevent: b"}, {"event: a"}, "event: b"},
      {"CR ending one piece and LF beginning the next is one line end",
       {"data: 1\r", "\ndata: 2\r", "\n\r", "\n"},
       {"data: 1\ndata: 2"},
       ""},
      {"lone CRs are line ends", {"event: a\rdata: 1\r\r"}, {"event: a\ndata: 1"}, ""},
      {"a character split over two pieces",
       {"data: " + zhong.substr(0, 1), zhong.substr(1) + "\n\n"},
       {"data: " + zhong},
       ""},
      {"a character split over three pieces",
       {"data: " + zhong.substr(0, 1), zhong.substr(1, 1), zhong.substr(2)},
       {},
       "data: " + zhong},
      {"an invalid byte becomes U+FFFD", {"data: \xFF!\n\n"}, {"data: " + fffd + "!"}, ""},
      {"a lead byte followed by a bad continuation is not held back",
       {"data: \xE4", "A\n\n"},
       {"data: " + fffd + "A"},
       ""},
      {"an incomplete character at the end becomes U+FFFD", {"data: x\xE4\xB8"}, {}, "data: x" + fffd},
      {"no block without two line feeds", {"event: a\ndata: 1\n"}, {}, "event: a\ndata: 1"},
      {"blank blocks are not handed on", {"\n\n \n\nevent: a\n\n\n\n"}, {"event: a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reader carries undecoded bytes and pending text from one feed to the next, so every case
    // needs a fresh one.
    SseReader r;
    auto [got, step] = read_blocks(r, c.pieces);
    EXPECT_EQ(got, c.blocks);
    EXPECT_EQ(step, SseReader::Step::More);
    EXPECT_EQ(r.finish(), c.rest);
  }
}

TEST(SseReader, KeepsOnlyTheUnfinishedBlockAfterManyEvents) {
  SseReader r;
  std::string one = "event: heartbeat\ndata: {}\n\n";
  int n = 0;
  // The comma expression counts the block and still returns true, since false would stop the
  // reader.
  auto count = [&](std::string_view) { return ++n, true; };
  for (int i = 0; i < 10000; ++i) r.feed(one, count);
  r.feed("event: half", count);
  EXPECT_EQ(n, 10000);
  // 10000 events have passed through, yet only the 11 bytes of the open block remain, so memory
  // does not grow with the length of the stream.
  EXPECT_EQ(r.pending(), std::string("event: half").size());
}

TEST(SseReader, OptionsSetHowCrPieceEndsAndLongBlocksAreRead) {
  using CR = CarriageReturn;
  using Step = SseReader::Step;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    // The parts are the bound on pending bytes, the treatment of CR and, where given, which
    // unfinished bytes at a piece's end are held back.
    SseReaderOptions options;
    std::vector<std::string> pieces;
    std::vector<std::string> blocks;
    std::string rest;
    Step last = Step::More;  // the step of the last piece
  };
  // The bound covers what stays pending after complete blocks are cut: "e: 1" and its blank line
  // take 6 bytes but pass a bound of 4, while "ab" plus "cde" leaves 5 and overflows. A folded CR
  // counts as its LF at once, so "abcd" plus CR is 5; a held CR is not counted yet. F0 80 can
  // never become a character, so by default it turns into two U+FFFD of 3 bytes each: "a", LF and
  // these make exactly 8, which fits a bound of 8. With AnyLead those bytes wait uncounted.
  const std::vector<Case> cases = {
      {"kept CR stays in the line and CR LF CR LF ends no block",
       kGenerationStream,
       {"data: a\r\n\r\ndata: \xE4\xB8"},
       {},
       "data: a\r\n\r\ndata: " + fffd},
      {"kept CR: LF LF still ends a block",
       {kMaxKbPending, CR::Kept},
       {"data: a\r\n\ndata: b"},
       {"data: a\r"},
       "data: b"},
      {"folded CR ending a piece ends its block at once",
       {kMaxPendingBlock, CR::Folded},
       {"data: 1\r\r"},
       {"data: 1"},
       ""},
      {"held CR ending a piece waits for the end", kRebuildStream, {"data: 1\r\r"}, {}, "data: 1"},
      {"held CR ending a piece waits for the next byte", kRebuildStream, {"data: 1\r\r", "x"}, {"data: 1"}, "x"},
      {"held CR cut from its LF is one line end", kRebuildStream, {"data: 1\r", "\n\r", "\nx"}, {"data: 1"}, "x"},
      {"held CR, one byte at a time",
       kRebuildStream,
       bytes_of("data: \xE4\xB8\xAD\r\n\r\ndata: b\r\r"),
       {"data: \xE4\xB8\xAD"},
       "data: b"},
      {"folded CR before an incomplete character at the end",
       {kMaxPendingBlock, CR::Folded},
       {"a\r\xE4"},
       {},
       "a\n" + fffd},
      {"held CR before an incomplete character at the end comes after it", kRebuildStream, {"a\r\xE4"}, {}, "a" + fffd},
      {"pending text up to the bound", {4, CR::Folded}, {"e: 1\n\n", "abcd"}, {"e: 1"}, "abcd"},
      {"pending text over the bound", {4, CR::Folded}, {"e: 1\n\nab", "cde"}, {"e: 1"}, "abcde", Step::Overflow},
      {"a held CR's LF is not counted yet", {4, CR::FoldedHeld}, {"abcd\r"}, {}, "abcd"},
      {"a folded CR's LF is counted at once", {4, CR::Folded}, {"abcd\r"}, {}, "abcd", Step::Overflow},
      {"an incomplete character is not counted yet", {4, CR::Kept}, {"abcd\xE4\xB8"}, {}, "abcd" + fffd},
      {"a lead byte ruled out by its second byte is decoded at once",
       {4, CR::Kept, PieceTail::Completable},
       {"abcd\xF0\x80"},
       {},
       "abcd" + fffd + fffd,
       Step::Overflow},
      {"any lead byte waits", {4, CR::Kept, PieceTail::AnyLead}, {"abcd\xF0\x80"}, {}, "abcd" + fffd + fffd},
      {"a held CR before a ruled-out lead byte keeps its line end",
       {8, CR::FoldedHeld},
       {"a\r\xF0\x80"},
       {},
       "a\n" + fffd + fffd},
      {"a held CR before any lead held back comes after it", kRebuildStream, {"a\r\xF0\x80"}, {}, "a" + fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseReader r(c.options);
    auto [got, step] = read_blocks(r, c.pieces);
    EXPECT_EQ(got, c.blocks);
    EXPECT_EQ(step, c.last);
    // Even after an overflow the pending text is kept and finish() still returns it.
    EXPECT_EQ(r.finish(), c.rest);
  }
}

// The callback refuses to go on after the first block, so "e: 2" is not handed over although it is
// complete. The 22 bytes left are far above the bound of 4, but Stopped is reported, and finish()
// returns them uncut.
TEST(SseReader, AStopKeepsTheRestAndReportsNoOverflow) {
  SseReader r({4, CarriageReturn::Folded});
  std::vector<std::string> got;
  auto step = r.feed("e: 1\n\ne: 2\n\nlonger than four", [&](std::string_view b) {
    got.emplace_back(b);
    return false;
  });
  EXPECT_EQ(step, SseReader::Step::Stopped);
  EXPECT_EQ(got, (std::vector<std::string>{"e: 1"}));
  EXPECT_EQ(r.finish(), "e: 2\n\nlonger than four");
}

// An empty optional means that this parser yields nothing for the block.
struct BlockCase {
  const char* block;
  std::optional<std::pair<std::string, std::string>> listener;  // event, data
  std::optional<std::pair<std::string, std::string>> publish;
};

TEST(SseBlocks, TheListenerAndThePublishStreamReadBlocksTheirOwnWay) {
  using P = std::pair<std::string, std::string>;
  // The parsers differ when there is data but no event name: the listener drops the block, while
  // the publish stream calls it "unknown". In both, several data lines are joined with LF, values
  // are trimmed, the last event line wins, and a named event without data has an empty text.
  const std::vector<BlockCase> cases = {
      {"event: sync\ndata: a\ndata: b", P{"sync", "a\nb"}, P{"sync", "a\nb"}},
      {"event: x\ndata:   spaced value  ", P{"x", "spaced value"}, P{"x", "spaced value"}},
      {"event: first\nevent: second", P{"second", ""}, P{"second", ""}},
      {"data: {\"a\":1}", std::nullopt, P{"unknown", "{\"a\":1}"}},
      {"event:\ndata: 1", std::nullopt, P{"unknown", "1"}},
      {"event: ", std::nullopt, std::nullopt},
      {": a comment\nid: 7\nretry: 10", std::nullopt, std::nullopt},
      {"Event: x\ndata : y", std::nullopt, std::nullopt},  // names are case-sensitive, no space before the colon
      {"event:hb\r\ndata:1\r", P{"hb", "1"}, P{"hb", "1"}},
      {"event: x\ndata:", P{"x", ""}, P{"x", ""}},  // "data:" is five characters long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto l = parse_sse_block(c.block);
    // Having checked that both sides agree, a parsed result guarantees an expected one, so
    // dereferencing c.listener is valid.
    ASSERT_EQ(l.has_value(), c.listener.has_value());
    if (l) {
      EXPECT_EQ((P{l->event_type, l->data}), *c.listener);
    }
    auto p = parse_publish_block(c.block);
    ASSERT_EQ(p.has_value(), c.publish.has_value());
    if (p) {
      EXPECT_EQ((P{p->event, p->data}), *c.publish);
    }
  }
}

TEST(FinishDataReader, ReadsStrictlyFromTheText) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: unreadable
  };
  // res is required and may hold only booleans; msg may be missing or null, and both are written
  // back as null. Unknown keys are skipped, whatever they contain. A repeated key or an array in
  // place of the object makes the text unreadable.
  const std::vector<Case> cases = {
      {R"({"msg":"done","res":[true,false]})", R"({"msg":"done","res":[true,false]})"},
      {R"({"res":[],"other":{"deep":[1]}})", R"({"msg":null,"res":[]})"},
      {R"({"msg":null,"res":[true]})", R"({"msg":null,"res":[true]})"},
      {R"({"msg":"a","res":[true,1]})", nullptr},
      {R"({"msg":"a"})", nullptr},
      {R"({"msg":5,"res":[]})", nullptr},
      {R"({"res":[true],"res":[false]})", nullptr},  // a parsed tree would keep the last
      {R"(["a",[true]])", nullptr},
      {R"("text")", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = read_finish_data(c.text);
    ASSERT_EQ(f.has_value(), c.written != nullptr) << (f ? "" : f.error());
    if (f) {
      EXPECT_EQ(json::to_json_text(*f), c.written);
    }
  }
}

TEST(BackendEventWriter, WritesEveryKeyInOrder) {
  // id, data and msg start out empty and must still be written, as null, so that every event has
  // the same five keys.
  BackendEvent e;
  e.event_type = "progress";
  e.timestamp = 12;
  EXPECT_EQ(json::to_json_text(e), R"({"id":null,"event_type":"progress","data":null,"timestamp":12,"msg":null})");
  e.id = -3;
  // The data keeps its own text apart from the blanks between tokens: "b" stays ahead of "a"
  // instead of being sorted, and the blanks inside " x " survive.
  e.data = json_text_of(R"( {"b": 1,
    "a":[2, " x "]} )");
  e.msg = "中";
  EXPECT_EQ(json::to_json_text(e),
            R"({"id":-3,"event_type":"progress","data":{"b":1,"a":[2," x "]},"timestamp":12,"msg":"中"})");
}

TEST(ListenerNotices, FollowTheEventType) {
  struct Case {
    const char* type;
    const char* data;
    std::optional<EventNotice> notice;
  };
  // Account events use the name only if it is a string; 7 or empty data gives the general wording.
  // They also carry the raw data along, even when it is empty, which differs from having none. An
  // empty sync text leaves the body unset, and an unfamiliar type is shown in the title.
  const std::vector<Case> cases = {
      {"save", "{}", std::nullopt},
      {"heartbeat", "", std::nullopt},
      {"sync", "", EventNotice{"数据同步", std::nullopt, std::nullopt, NotifKind::Info}},
      {"sync", "3 条", EventNotice{"数据同步", "3 条", std::nullopt, NotifKind::Info}},
      {"logout", R"({"name":"A"})", EventNotice{"平台账号登出", "A 已登出", R"({"name":"A"})", NotifKind::Warning}},
      {"exit", R"({"name":7})", EventNotice{"平台账号登出", "账号已登出", R"({"name":7})", NotifKind::Warning}},
      {"logout", "", EventNotice{"平台账号登出", "账号已登出", "", NotifKind::Warning}},
      {"build", "x", EventNotice{"事件通知: build", "x", std::nullopt, NotifKind::Info}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    auto n = notification_title_for_event(c.type, c.data);
    ASSERT_EQ(n.has_value(), c.notice.has_value());
    // Both sides are empty here, so there is nothing to compare and n must not be dereferenced.
    if (!n) continue;
    EXPECT_EQ(n->title, c.notice->title);
    EXPECT_EQ(n->body, c.notice->body);
    EXPECT_EQ(n->data, c.notice->data);
    EXPECT_EQ(n->kind, c.notice->kind);
  }
}

TEST(ListenerRetry, DelaysDoubleUpToThirtySeconds) {
  std::vector<long> seen;
  std::chrono::seconds d(1);
  for (int i = 0; i < 8; ++i) {
    // The delay is noted before it is advanced, so the list begins with the starting second.
    // Doubling 16 would give 32, which is cut to 30 and then stays there.
    seen.push_back(d.count());
    d = next_retry_delay(d);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

}  // namespace
