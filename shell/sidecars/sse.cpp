#include "shell/sidecars/sse.hpp"

#include <cstring>

#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

// Length of the character that the lead byte `c` starts (0: not a lead), and
// the range allowed for its second byte.
std::size_t lead_length(unsigned char c, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) {
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

// Bytes at the end of `s` that begin a character which the next piece may
// complete; 0 when the text ends on a character boundary. With Completable,
// also 0 for bytes that no continuation can repair.
std::size_t incomplete_tail(std::string_view s, PieceTail rule) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    unsigned char lo, hi;
    std::size_t len = lead_length(c, lo, hi);
    if (len <= back) return 0;
    if (rule == PieceTail::AnyLead) return back;
    for (std::size_t i = 1; i < back; ++i) {
      auto b = static_cast<unsigned char>(s[n - back + i]);
      unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
      if (b < l || b > h) return 0;
    }
    return back;
  }
  return 0;
}

std::string_view trimmed(std::string_view s) { return trim_unicode_space(s); }

// The "event:" and "data:" fields of a block: the last event name, the data
// lines joined with LF. Lines shorter than `min_length` are skipped.
struct Fields {
  std::string event;
  std::string data;
  bool any_data = false;
};

Fields read_fields(std::string_view block, std::size_t min_length) {
  Fields f;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t nl = block.find('\n', start);
    std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    // A line shorter than five characters is at most four bytes long or
    // starts with a character that no field name starts with.
    if (line.size() >= min_length) {
      if (line.starts_with("event:")) {
        f.event.assign(trimmed(line.substr(6)));
      } else if (line.starts_with("data:")) {
        if (f.any_data) f.data.push_back('\n');
        f.any_data = true;
        f.data.append(trimmed(line.substr(5)));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return f;
}

}  // namespace

void SseReader::append_text(std::string_view text) {
  if (text.empty()) return;
  if (options_.cr == CarriageReturn::Kept) {
    buf_.append(text);
    return;
  }
  if (last_cr_ && text.front() == '\n') text.remove_prefix(1);
  last_cr_ = false;
  while (!text.empty()) {
    const void* cr = std::memchr(text.data(), '\r', text.size());
    if (!cr) {
      buf_.append(text);
      return;
    }
    std::size_t at = static_cast<const char*>(cr) - text.data();
    buf_.append(text.substr(0, at));
    buf_.push_back('\n');
    text.remove_prefix(at + 1);
    if (text.empty()) {
      last_cr_ = true;
      return;
    }
    if (text.front() == '\n') text.remove_prefix(1);
  }
}

void SseReader::decode(std::string_view piece) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(piece);
    piece = joined;
  }
  std::size_t tail = incomplete_tail(piece, options_.tail);
  std::string_view body = piece.substr(0, piece.size() - tail);
  if (utf8_valid(body)) append_text(body);
  else append_text(utf8_lossy(body));
  carry_.assign(piece.substr(piece.size() - tail));
}

SseReader::Step SseReader::feed(std::string_view piece, const OnBlock& on_block) {
  decode(piece);
  const std::string_view text(buf_.data(), visible_end());
  Step step = Step::More;
  for (;;) {
    std::size_t at = text.find("\n\n", scan_ > head_ ? scan_ - 1 : head_);
    if (at == std::string_view::npos) {
      scan_ = text.size();
      break;
    }
    std::string_view block = text.substr(head_, at - head_);
    head_ = scan_ = at + 2;
    if (!trimmed(block).empty() && !on_block(block)) {
      step = Step::Stopped;
      break;
    }
  }
  // Drop consumed text once it is most of the buffer.
  if (head_ > 4096 && head_ * 2 > buf_.size()) {
    buf_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
  if (step == Step::More && pending() > options_.max_pending) return Step::Overflow;
  return step;
}

std::string SseReader::finish() {
  if (!carry_.empty()) {
    std::string replaced = utf8_lossy(carry_);
    // The LF of a held CR goes after the replaced character that followed it.
    const bool held = options_.cr == CarriageReturn::FoldedHeld && last_cr_;
    if (held) buf_.pop_back();
    buf_.append(replaced);
    if (held) buf_.push_back('\n');
  }
  std::string rest(trimmed(std::string_view(buf_).substr(head_)));
  buf_.clear();
  carry_.clear();
  head_ = scan_ = 0;
  last_cr_ = false;
  return rest;
}

std::optional<SseEvent> parse_sse_block(std::string_view block) {
  Fields f = read_fields(block, 5);
  if (f.event.empty()) return std::nullopt;
  return SseEvent{std::move(f.event), std::move(f.data)};
}

std::optional<PublishBlock> parse_publish_block(std::string_view block) {
  Fields f = read_fields(block, 0);
  if (f.event.empty() && !f.any_data) return std::nullopt;
  if (f.event.empty()) f.event = "unknown";
  return PublishBlock{std::move(f.event), std::move(f.data)};
}

}  // namespace velmora::shell
