/*
 * Turns the bytes of the service's event streams into page events, for text generation and for
 * index rebuilds. StreamIntake either cuts the bytes into blocks or, for an answer that is a JSON
 * envelope, collects them whole; the block readers parse a block and the relays emit the result.
 * Each relay keeps flags for what it has seen, so that a stream without its final record is
 * reported as an error and nothing is reported twice after the end. Generation closes an opened
 * stream with a done event, while a rebuild has no such event.
 */
#include "shell/sidecars/kb_sse.hpp"

#include <charconv>
#include <climits>
#include <tuple>

#include "shell/models/envelope.hpp"
#include "shell/models/kb.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

std::string_view trim_ws(std::string_view s) { return trim_unicode_space(s); }

}  // namespace

// ---- generation -------------------------------------------------------

std::string decode_generated_text(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  // One pass from left to right, so an escaped backslash is used up before the next character is
  // looked at: two backslashes and an n give one backslash and an n, not a line break. Other
  // escapes and a lone backslash at the end stay as they are.
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\\' && i + 1 < data.size() && (data[i + 1] == 'n' || data[i + 1] == '\\')) {
      out.push_back(data[i + 1] == 'n' ? '\n' : '\\');
      ++i;
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

std::pair<std::int32_t, std::string> read_generate_error(std::string_view data) {
  // "code=503 msg=busy" gives 503 and "busy". Text without the prefix is the message itself, with
  // code 500; without " msg=" the message is empty.
  if (!data.starts_with("code=")) return {500, std::string(data)};
  std::string_view rest = data.substr(5);
  std::size_t m = rest.find(" msg=");
  std::string_view digits = trim_ws(rest.substr(0, m));
  std::string message = m == std::string_view::npos ? std::string() : std::string(rest.substr(m + 5));
  std::int32_t code = 500;
  std::string_view number = digits;
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  std::int64_t v = 0;
  // The digit test is needed because from_chars stops at the first other character and would read
  // "12x" as 12. A number too large for 64 bits fails in from_chars, and 2147483648 fails the
  // range test; both keep code 500.
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos) {
    auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    if (negative) v = -v;
    if (r.ec == std::errc() && v >= INT32_MIN && v <= INT32_MAX) code = static_cast<std::int32_t>(v);
  }
  return {code, std::move(message)};
}

GenerateBlock read_generate_block(std::string_view block) {
  std::optional<std::string> event;
  std::string data;
  std::size_t pos = 0;
  // The bound is inclusive so that a last line without a line break is read too; pos is then set
  // past the size, which ends the loop.
  while (pos <= block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Only one space belongs to the field syntax. Further spaces are part of the generated text
    // and must survive, or words would run together.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (name == "event") {
      event = std::string(trim_ws(value));
    } else if (name == "data") {
      if (!data.empty()) data.push_back('\n');
      data.append(value);
    }
  }
  GenerateBlock out;
  // A block without an event line is generated text. An event line with an empty or unknown name
  // is not: the kind then keeps its default.
  if (!event) {
    out.kind = GenerateBlock::Kind::Delta;
    out.text = decode_generated_text(data);
  } else if (*event == "done") {
    out.kind = GenerateBlock::Kind::Done;
  } else if (*event == "error") {
    out.kind = GenerateBlock::Kind::Error;
    std::tie(out.code, out.text) = read_generate_error(data);
  }
  return out;
}

// ---- rebuild ----------------------------------------------------------

std::vector<RebuildRecord> read_rebuild_block(std::string_view block) {
  // Each data line is a record of its own here, unlike in a generation block, where data lines are
  // joined. Lines that do not parse are dropped without ending the run.
  std::vector<RebuildRecord> out;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    std::size_t nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? block.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    std::string_view value = trim_ws(line.substr(5));
    auto rec = json::read_text<RebuildProgressPayload>(value);
    if (!rec) continue;
    out.push_back({std::move(*rec), std::string(value)});
  }
  return out;
}

bool is_final_rebuild_record(const RebuildProgressPayload& p) { return p.type == "complete" || p.type == "error"; }

// ---- relays -----------------------------------------------------------

bool is_envelope_content_type(std::string_view content_type) {
  // Parameters and letter case do not count: "Application/JSON; charset=utf-8" is an envelope
  // type.
  std::string media(trim_ws(content_type.substr(0, content_type.find(';'))));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/json";
}

std::string stream_connect_failure(std::string_view description) { return "SSE 连接失败: " + std::string(description); }

std::string generation_status_failure(long status, std::string_view body_text) {
  if (body_text.empty()) return "服务返回错误: " + http_status_text(status);
  std::size_t end = 0;
  // Counts 200 code points rather than bytes, so the cut does not fall inside a character; 200
  // Chinese characters of three bytes each keep 600 bytes.
  for (int n = 0; n < 200 && end < body_text.size(); ++n) end += utf8_code_point_length(body_text, end);
  return "服务返回错误(" + http_status_text(status) + "): " + std::string(body_text.substr(0, end));
}

namespace {
constexpr std::string_view kNoStream = "the service answered with an envelope, not an event stream";
constexpr std::string_view kNoFinal = "the stream ended before its final record";
constexpr std::string_view kTooLong = "more than 8 MiB of text without a block separator";
}  // namespace

SseReader::Step StreamIntake::feed(std::string_view bytes, const SseReader::OnBlock& on_block) {
  if (!envelope_) return reader_.feed(bytes, on_block);
  // An envelope has no block separators, so on_block is not called; the text waits for rest(), and
  // the size limit keeps an endless answer from filling memory.
  envelope_text_.append(bytes);
  return envelope_text_.size() <= kMaxKbPending ? SseReader::Step::More : SseReader::Step::Overflow;
}

std::string StreamIntake::rest() { return envelope_ ? utf8_lossy(envelope_text_) : reader_.finish(); }

// Does not finish the relay: except after refused(), a done event is still to come.
void GenerationRelay::error(std::int32_t code, std::string message) {
  emit_("kb:generate:error", json::to_json_text(GenerateErrorPayload{task_id_, code, std::move(message)}));
}

void GenerationRelay::done() {
  finished_ = true;
  emit_("kb:generate:done", json::to_json_text(GenerateDonePayload{task_id_}));
}

// A request refused before any stream gets the error event alone, without done.
void GenerationRelay::refused(std::int32_t code, std::string message) {
  if (finished_) return;
  finished_ = true;
  error(code, std::move(message));
}

// False stops the reading and is returned only for the done block. After an error block reading
// goes on, and final_seen_ keeps ended() from adding a second error before its done event.
bool GenerationRelay::forward(std::string_view block) {
  forwarded_ = true;
  GenerateBlock b = read_generate_block(block);
  switch (b.kind) {
    case GenerateBlock::Kind::Delta:
      emit_("kb:generate:delta", json::to_json_text(GenerateDeltaPayload{task_id_, std::move(b.text)}));
      return true;
    case GenerateBlock::Kind::Done:
      final_seen_ = true;
      done();
      return false;
    case GenerateBlock::Kind::Error:
      final_seen_ = true;
      error(b.code, std::move(b.text));
      return true;
    case GenerateBlock::Kind::Other: return true;
  }
  return true;
}

bool GenerationRelay::piece(std::string_view bytes) {
  if (finished_) return false;
  auto step = intake_.feed(bytes, [this](std::string_view b) { return forward(b); });
  // Emits error and done and sets finished_, so the return below stops the request.
  if (step == SseReader::Step::Overflow) read_failed(std::string(kTooLong));
  return !finished_;
}

void GenerationRelay::read_failed(const std::string& description) {
  if (finished_) return;
  error(5992, "读取流失败: " + description);
  done();
}

// False means that the text is no envelope and nothing was emitted. An envelope with a success
// code is still an error, since a stream was expected.
bool GenerationRelay::envelope_refusal(std::string_view text) {
  auto env = parse_daemon_response<RawJson>(text);
  if (!env) return false;
  if (is_success_code(env->code)) error(5992, "读取流失败: " + std::string(kNoStream));
  else error(env->code, std::move(env->msg));
  return true;
}

void GenerationRelay::ended() {
  if (finished_) return;
  std::string rest = intake_.rest();
  // An envelope may also come without its content type; it then shows as leftover text with no
  // block before it. For example, code 403 with msg "denied" becomes an error event with code 403
  // and "denied", then done.
  if (intake_.envelope() || (!forwarded_ && !rest.empty())) {
    if (envelope_refusal(rest)) {
      done();
      return;
    }
    if (intake_.envelope()) {
      error(5992, "读取流失败: " + std::string(kNoStream));
      done();
      return;
    }
  }
  // Text after the last separator counts as a final block. If it is the done block, forward() has
  // already emitted done, so a second one must not follow.
  if (!rest.empty() && !forward(rest)) return;
  if (!final_seen_) error(5992, "读取流失败: " + std::string(kNoFinal));
  done();
}

void RebuildRelay::error(std::string text) {
  // Only the first failure of a run reaches the page.
  if (error_sent_) return;
  error_sent_ = true;
  emit_("kb:rebuild:error", json::quote(text));
}

void RebuildRelay::connect_failed(const std::string& description) {
  ended_ = true;
  log_("[kb-sse] 重建索引连接失败: " + description);
  error(stream_connect_failure(description));
}

void RebuildRelay::bad_status(long status, const std::string& body) {
  ended_ = true;
  // The body goes to the log only; the page gets the status.
  log_("[kb-sse] HTTP " + http_status_text(status) + ": " + body);
  error("服务返回错误: " + http_status_text(status));
}

// Always reads on, even after a final record, so the run ends when the service closes the stream
// or reading fails.
bool RebuildRelay::forward(std::string_view block) {
  forwarded_ = true;
  for (auto& rec : read_rebuild_block(block)) {
    if (is_final_rebuild_record(rec.payload)) final_seen_ = true;
    emit_("kb:rebuild:progress", json::to_json_text(rec.payload));
  }
  return true;
}

bool RebuildRelay::piece(std::string_view bytes) {
  if (ended_) return false;
  if (intake_.feed(bytes, [this](std::string_view b) { return forward(b); }) == SseReader::Step::Overflow) {
    read_failed(std::string(kTooLong));
    return false;
  }
  return true;
}

void RebuildRelay::read_failed(const std::string& description) {
  if (ended_) return;
  ended_ = true;
  log_("[kb-sse] 流读取错误: " + description);
  error("数据流中断: " + description);
  // A cut-off envelope holds no records. Otherwise the unfinished block is still forwarded, so a
  // record that arrived complete before the break is not lost; its progress event follows the
  // error event.
  if (intake_.envelope()) return;
  std::string rest = intake_.rest();
  if (!rest.empty()) forward(rest);
}

bool RebuildRelay::envelope_refusal(std::string_view text) {
  auto env = parse_daemon_response<RawJson>(text);
  if (!env) return false;
  if (is_success_code(env->code)) error("数据流中断: " + std::string(kNoStream));
  else error("服务返回错误: " + env->msg);
  return true;
}

void RebuildRelay::ended() {
  if (ended_) return;
  ended_ = true;
  std::string rest = intake_.rest();
  // The same test as in GenerationRelay::ended, but a refusal ends with the error event alone.
  if (intake_.envelope() || (!forwarded_ && !rest.empty())) {
    if (envelope_refusal(rest)) return;
    if (intake_.envelope()) {
      error("数据流中断: " + std::string(kNoStream));
      return;
    }
  }
  // Must come before the final_seen_ test: a "complete" record without a separator after it is
  // found only here and prevents the error.
  if (!rest.empty()) forward(rest);
  if (!final_seen_) error("数据流中断: " + std::string(kNoFinal));
}

}  // namespace velmora::shell
