#pragma once
// A long JSON list's items written on several threads: the list is cut at
// guessed element boundaries, each piece is written by its own item writer
// into its own text, and the pieces are kept only when each one ended
// exactly where the next one began.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/json/json_reader.hpp"

namespace velmora::shell::json {

struct ListSplit {
  // 0: as many pieces as the list's size and the machine's cores make
  // worth it (none for a short list); otherwise this many guesses, whatever
  // the size (the tests cut short lists this way).
  std::size_t pieces = 0;
};

namespace detail {

// The most pieces a list is cut into, and the least bytes of answer a piece
// must hold: below that one thread is faster than the hand-over.
inline constexpr std::size_t kMostPieces = 4;
inline constexpr std::size_t kHelpers = 3;
inline constexpr std::size_t kLeastPieceBytes = 48 * 1024;

// The starts of the pieces of the list whose first element stands at
// `first`: `first` itself, then for each further piece the element after
// the first "},{" past its share of the rest of the text (the first piece
// has a share half again as large as the others'; with the first
// element's first key, when it has a short plain one). Only guesses: the
// bytes may stand inside a string or a nested list. One start alone when
// the list is short.
std::vector<std::size_t> piece_starts(std::string_view text, std::size_t first, const ListSplit& split);

// Runs piece(i) for each i below n: the first on the calling thread, the
// others on the helper threads while they are free. The caller takes back
// every piece no helper has begun once it is done with its own, so that no
// piece waits for a busy helper; it returns when every piece has ended.
void run_pieces(std::size_t n, void (*piece)(void*, std::size_t), void* context);

}  // namespace detail

// The items of the list at `r` (at its opening bracket), written by
// `make_writer()`'s writers, one per piece: `writer(TextReader&, std::string&
// out)` reads the element at the reader and appends its item to `out`, or
// declines with false. On true the items stand in `out`, after what it held,
// separated by commas, and `r` stands past the closing bracket. False, with
// `r` and `out` as they were, when the list is too short to cut, when a
// guessed start was no element boundary, or when any writer declined: the
// caller then writes the list on its one thread as usual, which gives the
// same bytes or its own failure.
template <class MakeWriter>
bool write_list_in_pieces(TextReader& r, std::string& out, MakeWriter&& make_writer, const ListSplit& split = {}) {
  const std::string_view text = r.text();
  if (r.peek_ws() != '[' || r.depth() + 1 > kMaxDepth) return false;
  TextReader head(text, r.pos() + 1, r.depth() + 1);
  bool first = true, done = false;
  if (!head.next_element(first, done) || done) return false;
  const std::vector<std::size_t> starts = detail::piece_starts(text, head.pos(), split);
  const std::size_t n = starts.size();
  if (n < 2) return false;

  // The first piece is written straight into `out`, the others into texts
  // of their own. Fresh ones: a text kept from the last list would hold
  // lines of the caller's cache, which a helper then has to take back line
  // by line as it writes, and that makes its piece twice as slow.
  struct Piece {
    std::string* text = nullptr;
    std::string own;
    std::size_t end = 0;  // past the closing bracket, for the last piece
    bool ok = false;
  };
  const std::size_t had = out.size();
  std::vector<Piece> pieces(n);
  pieces[0].text = &out;
  for (std::size_t i = 1; i < n; ++i) pieces[i].text = &pieces[i].own;
  out.reserve(had + text.size() - starts[0]);
  struct Context {
    std::string_view text;
    const std::vector<std::size_t>& starts;
    std::vector<Piece>& pieces;
    MakeWriter& make_writer;
    int depth;
  } context{text, starts, pieces, make_writer, r.depth() + 1};

  auto run = [](void* c, std::size_t i) noexcept {
    Context& cx = *static_cast<Context*>(c);
    Piece& p = cx.pieces[i];
    const bool last = i + 1 == cx.starts.size();
    const std::size_t stop = last ? cx.text.size() : cx.starts[i + 1];
    const std::size_t from = cx.starts[i];
    // A piece that fails to get room declines: the one-thread writing
    // then meets the same want on the caller's thread.
    try {
      if (i > 0) p.text->reserve(stop - from + 256);
      auto writer = cx.make_writer();
      TextReader pr(cx.text, from, cx.depth);
      bool more = false, end = false;
      for (;;) {
        if (!writer(pr, *p.text) || !pr.next_element(more, end)) return;
        if (end) {
          // Only the last piece may reach the end of the list.
          p.end = pr.pos();
          p.ok = last;
          return;
        }
        // A piece ends where the next begins, exactly on an element's
        // start; past it, that start lay within an element.
        if (!last && pr.pos() >= stop) {
          p.ok = pr.pos() == stop;
          return;
        }
        p.text->push_back(',');
      }
    } catch (...) {
      p.ok = false;
    }
  };
  detail::run_pieces(n, run, &context);

  std::size_t size = out.size() + n;
  for (const Piece& p : pieces) {
    if (!p.ok) {
      out.resize(had);
      return false;
    }
    size += p.text->size();
  }
  out.reserve(size);
  for (std::size_t i = 1; i < n; ++i) {
    out.push_back(',');
    out += *pieces[i].text;
  }
  r = TextReader(text, pieces.back().end, r.depth());
  return true;
}

}  // namespace velmora::shell::json
