#pragma once
// The knowledge-base service's two event streams, read without the network:
// how the event-stream reader reads each, the readers of one generation block
// and one rebuild block, and the two relays that turn a stream's pieces and
// its end into the page's events.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/models/payloads.hpp"
#include "shell/sidecars/sse.hpp"

namespace velmora::shell {

// Text waiting for its separator, or an envelope answer, may not grow
// beyond this.
inline constexpr std::size_t kMaxKbPending = std::size_t{8} << 20;

// How the two streams are read: the generation stream keeps CR as text, the
// rebuild stream folds it, a CR at the end of a piece waiting for the next;
// both hold back any lead byte that ends a piece.
inline constexpr SseReaderOptions kGenerationStream{kMaxKbPending, CarriageReturn::Kept, PieceTail::AnyLead};
inline constexpr SseReaderOptions kRebuildStream{kMaxKbPending, CarriageReturn::FoldedHeld, PieceTail::AnyLead};

// ---- generation stream --------------------------------------------------

struct GenerateBlock {
  enum class Kind { Delta, Done, Error, Other };
  Kind kind = Kind::Other;
  std::string text;  // Delta: decoded text; Error: message
  std::int32_t code = 0;
};

// Backslash-n becomes a line feed and a doubled backslash one backslash, in
// one pass; any other backslash stays.
std::string decode_generated_text(std::string_view data);
// "code=<n> msg=<text>"; otherwise code 500 and the whole text.
std::pair<std::int32_t, std::string> read_generate_error(std::string_view data);
GenerateBlock read_generate_block(std::string_view block);

// ---- rebuild stream -------------------------------------------------------

struct RebuildRecord {
  RebuildProgressPayload payload;
  std::string data;  // the record's JSON text, unchanged
};
// One record per readable "data:" line, in order.
std::vector<RebuildRecord> read_rebuild_block(std::string_view block);
bool is_final_rebuild_record(const RebuildProgressPayload& p);

// ---- relays ---------------------------------------------------------------

using EmitEvent = std::function<void(std::string_view event, std::string payload_json)>;

// What a stream answer is, from its head: an event stream or an envelope.
bool is_envelope_content_type(std::string_view content_type);

// What both relays take in after the head: an event stream cut into blocks,
// or an envelope answer kept whole. Either stops at kMaxKbPending text.
class StreamIntake {
 public:
  explicit StreamIntake(SseReaderOptions options) : reader_(options) {}
  void head(std::string_view content_type) { envelope_ = is_envelope_content_type(content_type); }
  bool envelope() const { return envelope_; }
  // Blocks go to `on_block` (false: stop). Overflow when too much text waits.
  SseReader::Step feed(std::string_view bytes, const SseReader::OnBlock& on_block);
  // At the end: the whole envelope text, or the trimmed text after the last
  // separator.
  std::string rest();

 private:
  SseReader reader_;
  std::string envelope_text_;
  bool envelope_ = false;
};

// One generation stream's events. Every path ends with exactly one call of
// refused() (one error, no done) or with one done after the stream's events.
class GenerationRelay {
 public:
  GenerationRelay(std::string task_id, EmitEvent emit) : task_id_(std::move(task_id)), emit_(std::move(emit)) {}

  // The request was not sent or answered outside 200-299.
  void refused(std::int32_t code, std::string message);
  // The head of a 2xx answer.
  void head(std::string_view content_type) { intake_.head(content_type); }
  // A piece of the body; false when the relay has finished.
  bool piece(std::string_view bytes);
  // Reading failed after the head.
  void read_failed(const std::string& description);
  // The body ended.
  void ended();
  bool finished() const { return finished_; }

 private:
  void error(std::int32_t code, std::string message);
  void done();
  bool forward(std::string_view block);
  bool envelope_refusal(std::string_view text);
  std::string task_id_;
  EmitEvent emit_;
  StreamIntake intake_{kGenerationStream};
  bool forwarded_ = false;
  bool final_seen_ = false;  // a done or error event
  bool finished_ = false;
};

// One rebuild stream's events: kb:rebuild:progress per record, at most one
// kb:rebuild:error; lines for standard error go to `log`.
class RebuildRelay {
 public:
  RebuildRelay(EmitEvent emit, std::function<void(const std::string&)> log)
      : emit_(std::move(emit)), log_(std::move(log)) {}

  void connect_failed(const std::string& description);
  void bad_status(long status, const std::string& body);
  void head(std::string_view content_type) { intake_.head(content_type); }
  bool piece(std::string_view bytes);
  void read_failed(const std::string& description);
  void ended();

 private:
  void error(std::string text);
  bool forward(std::string_view block);
  bool envelope_refusal(std::string_view text);
  EmitEvent emit_;
  std::function<void(const std::string&)> log_;
  StreamIntake intake_{kRebuildStream};
  bool forwarded_ = false;
  bool final_seen_ = false;
  bool error_sent_ = false;
  bool ended_ = false;
};

// The texts of the relays' failures.
std::string stream_connect_failure(std::string_view description);  // "SSE 连接失败: ..."
std::string generation_status_failure(long status, std::string_view body_text);

}  // namespace velmora::shell
