#pragma once
// Server-sent event streams of the backend: the incremental reader that turns
// body pieces into blocks, and the two block parsers. They differ on purpose:
// the event listener drops a block without an event name, while a publish
// stream keeps data-only blocks as event "unknown".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

// An unfinished block larger than this ends the connection.
inline constexpr std::size_t kMaxPendingBlock = 16u << 20;

// Body pieces in, blocks out. The body is one UTF-8 stream: invalid bytes
// become U+FFFD and a character split across pieces is decoded whole. CR LF
// and lone CR become LF, also when the CR ends one piece and the LF begins
// the next. A block is the text before two consecutive LF.
class SseReader {
 public:
  void feed(std::string_view piece);
  // The next complete block, without the two LF; false when none is complete.
  bool next_block(std::string& out);
  // Bytes of the unfinished block held so far.
  std::size_t pending() const { return buf_.size() - head_; }
  // At the end of the body: what is left, an incomplete character as U+FFFD.
  std::string finish();

 private:
  void append_normalised(std::string_view text);
  std::string buf_;
  std::size_t head_ = 0;  // start of the unfinished text in buf_
  std::size_t scan_ = 0;  // where the search for LF LF resumes
  std::string carry_;     // leading bytes of a character cut by the piece's end
  bool last_cr_ = false;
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
