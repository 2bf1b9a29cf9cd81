#include "internal/api/import_body.hpp"

#include "internal/api/binding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::api {

namespace {

// More members than this are left to the Binder (and its count of values).
constexpr int kMaxScannedMembers = 64;
// Integers of at most this many digits fit in 64 bits either way.
constexpr int kMaxScannedDigits = 18;

// A cursor over the body; every read gives up (false) on what the scan does
// not handle, whether the Binder would take it or not.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool at_end() const { return p_ == end_; }
  // JSON's white space, as the parser skips it.
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek_number() const { return p_ != end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')); }
  bool take_word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // A key of printable ASCII without escapes, after its opening quote.
  bool key(std::string_view& out) {
    const char* begin = p_;
    while (p_ != end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }

  // A string's text after its opening quote, its escapes decoded; \u escapes
  // are left to the Binder. The text must be well-formed UTF-8: the decoded
  // escapes are ASCII, so it is exactly when the written text is.
  bool string(std::string& out) {
    out.clear();
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(run, p_);
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
      run = ++p_;
    }
    out.append(run, p_);
    ++p_;
    return utf8_valid(out);
  }

  // An integer without fraction or exponent, of at most kMaxScannedDigits digits.
  bool integer(std::int64_t& out) {
    bool negative = take('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    std::int64_t v = 0;
    int digits = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        if (++digits > kMaxScannedDigits) return false;
        v = v * 10 + (*p_++ - '0');
      }
    }
    if (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -v : v;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// The field a key fills, by its type, and the key's bit among those seen;
// none for a key the import does not read.
struct Slots {
  std::optional<std::string>* text = nullptr;
  std::optional<std::int64_t>* number = nullptr;
  unsigned bit = 0;
};

Slots slots_of(std::string_view key, ImportFields& f) {
  if (key == "title") return {&f.title, nullptr, 1};
  if (key == "content") return {&f.content, nullptr, 2};
  if (key == "content_type") return {&f.content_type, nullptr, 4};
  if (key == "chunk_size") return {nullptr, &f.chunk_size, 8};
  if (key == "chunk_overlap") return {nullptr, &f.chunk_overlap, 16};
  return {};
}

}  // namespace

std::optional<ImportFields> ScanImportBody(std::string_view body) {
  Scanner s(body);
  ImportFields f;
  // Keys of the fields seen, so that a repeated one goes to the Binder.
  unsigned seen = 0;
  std::string scratch;
  s.skip_space();
  if (!s.take('{')) return std::nullopt;
  s.skip_space();
  if (!s.take('}')) {
    for (int members = 0;; ++members) {
      if (members == kMaxScannedMembers || !s.take('"')) return std::nullopt;
      std::string_view key;
      if (!s.key(key)) return std::nullopt;
      s.skip_space();
      if (!s.take(':')) return std::nullopt;
      s.skip_space();
      Slots slot = slots_of(key, f);
      if (seen & slot.bit) return std::nullopt;
      seen |= slot.bit;
      if (s.take('"')) {
        if (slot.number) return std::nullopt;  // a wrong type: the Binder refuses it
        std::string& out = slot.text ? slot.text->emplace() : scratch;
        if (!s.string(out)) return std::nullopt;
      } else if (s.peek_number()) {
        if (slot.text) return std::nullopt;
        std::int64_t v = 0;
        if (!s.integer(v)) return std::nullopt;
        if (slot.number) *slot.number = v;
      } else if (s.take_word("null")) {
        // A null leaves the field as it is.
      } else if (s.take_word("true") || s.take_word("false")) {
        if (slot.text || slot.number) return std::nullopt;
      } else {
        return std::nullopt;
      }
      s.skip_space();
      if (s.take('}')) break;
      if (!s.take(',')) return std::nullopt;
      s.skip_space();
    }
  }
  s.skip_space();
  if (!s.at_end()) return std::nullopt;
  return f;
}

bool BindImportBody(const std::string& body, knowledge::ImportInput& in) {
  // The parsed body goes before the import: it holds a copy of the content.
  Binder b(body);
  b.str("title", in.Title)
      .str("content", in.Content)
      .str("content_type", in.ContentType)
      .i64("chunk_size", in.ChunkSize)
      .i64("chunk_overlap", in.ChunkOverlap);
  return b.ok();
}

bool ReadImportBody(const std::string& body, knowledge::ImportInput& in) {
  auto f = ScanImportBody(body);
  if (!f) return BindImportBody(body, in);
  if (f->title) in.Title = std::move(*f->title);
  if (f->content) in.Content = std::move(*f->content);
  if (f->content_type) in.ContentType = std::move(*f->content_type);
  if (f->chunk_size) in.ChunkSize = *f->chunk_size;
  if (f->chunk_overlap) in.ChunkOverlap = *f->chunk_overlap;
  return true;
}

}  // namespace velmora::kb::api
