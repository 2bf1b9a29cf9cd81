#pragma once
// Server-sent event streams: the one incremental reader that turns body
// pieces into blocks for every stream the shell reads (its options say how
// the streams differ), and the backend's two block parsers. The parsers
// differ on purpose: the event listener drops a block without an event name,
// while a publish stream keeps data-only blocks as event "unknown".
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// An unfinished block of a backend stream larger than this ends the connection.
inline constexpr std::size_t kMaxPendingBlock = 16u << 20;

// What the reader makes of CR.
enum class CarriageReturn {
  Kept,    // a character like any other: only LF LF ends a block
  Folded,  // CR LF and a lone CR become LF, also when the CR ends one piece and the LF begins the next
  // As Folded, but a CR that ends the bytes so far ends a block only once
  // the next byte or the end of the body is known.
  FoldedHeld,
};

// Which bytes at the end of a piece wait for the next piece.
enum class PieceTail {
  Completable,  // the start of a character that the next piece can still complete
  AnyLead,      // also a lead byte with continuations whose second byte already rules the character out
};

struct SseReaderOptions {
  std::size_t max_pending = kMaxPendingBlock;  // text an unfinished block may hold
  CarriageReturn cr = CarriageReturn::Folded;
  PieceTail tail = PieceTail::Completable;
};

// Body pieces in, blocks out. The body is one UTF-8 stream: invalid bytes
// become U+FFFD (one per maximal subpart) and a character split across
// pieces is decoded whole. A block is the text before two consecutive LF.
class SseReader {
 public:
  enum class Step { More, Stopped, Overflow };
  using OnBlock = std::function<bool(std::string_view block)>;

  explicit SseReader(SseReaderOptions options = {}) : options_(options) {}

  // Hands every complete block that is not blank, without its two LF, to
  // `on_block` (false: stop reading, Stopped). Overflow when, after the
  // blocks, the unfinished one holds more than `max_pending` bytes.
  Step feed(std::string_view piece, const OnBlock& on_block);
  // Bytes of the unfinished block held so far.
  std::size_t pending() const { return visible_end() - head_; }
  // At the end of the body: what is left, an incomplete character as U+FFFD,
  // with white space trimmed. The reader starts afresh after it.
  std::string finish();

 private:
  void decode(std::string_view piece);
  void append_text(std::string_view text);
  // The end of the text that blocks are cut from: a held CR's LF is not in it.
  std::size_t visible_end() const {
    return buf_.size() - (options_.cr == CarriageReturn::FoldedHeld && last_cr_ ? 1 : 0);
  }
  SseReaderOptions options_;
  std::string buf_;
  std::size_t head_ = 0;  // start of the unfinished text in buf_
  std::size_t scan_ = 0;  // where the search for LF LF resumes
  std::string carry_;     // leading bytes of a character cut by the piece's end
  bool last_cr_ = false;  // buf_ ends with the LF of a CR whose LF may follow
};

// One event of the listener's stream.
struct SseEvent {
  std::string event_type;  // never empty
  std::string data;
};

// The listener's rule: lines trimmed, lines under 5 characters ignored,
// "event:" names the event (the last one wins), "data:" lines are joined
// with LF; a block without a non-empty event name gives nothing.
std::optional<SseEvent> parse_sse_block(std::string_view block);

// The publish stream's rule: no length rule; an empty name with data is
// "unknown"; a block with neither name nor data gives nothing.
struct PublishBlock {
  std::string event;
  std::string data;
};
std::optional<PublishBlock> parse_publish_block(std::string_view block);

}  // namespace velmora::shell
