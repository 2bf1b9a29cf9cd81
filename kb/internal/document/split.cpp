#include <algorithm>

#include "internal/document/document.hpp"
#include "internal/document/text.hpp"
#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

namespace {

bool is_break(char32_t c) {
  switch (c) {
    case '\n':
    case '!':
    case '.':
    case ';':
    case '?':
    case 0x3002:
    case 0xFF01:
    case 0xFF1B:
    case 0xFF1F: return true;
    default: return false;
  }
}

// The sections of `body`: text before the first heading line, then one per
// heading line up to the next; trimmed, empty ones dropped. Each section is a
// contiguous range of `body`, so views serve.
std::vector<std::string_view> splitByHeadings(std::string_view body) {
  std::vector<std::string_view> sections;
  size_t section_start = 0;
  auto close = [&](size_t end) {
    std::string_view s = utf8::trim(body.substr(section_start, end - section_start));
    if (!s.empty()) sections.push_back(s);
  };
  size_t line_start = 0;
  while (line_start <= body.size()) {
    size_t nl = body.find('\n', line_start);
    size_t line_end = nl == std::string_view::npos ? body.size() : nl;
    if (isHeading(body.substr(line_start, line_end - line_start))) {
      close(line_start);
      section_start = line_start;
    }
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
  }
  close(body.size());
  return sections;
}

struct Pieces {
  std::vector<Chunk>& out;
  const CancellationToken* ctx = nullptr;
  bool stopped = false;
  // Every 256 pieces: whether the token asks to stop.
  bool stop() {
    if (ctx && !stopped && (out.size() & 0xFF) == 0 && (ctx->is_cancelled() || ctx->deadline_passed())) stopped = true;
    return stopped;
  }
  void add(std::string_view piece) {
    piece = utf8::trim(piece);
    if (piece.empty()) return;
    auto index = static_cast<std::int64_t>(out.size());
    out.push_back(Chunk{index, std::string(piece), utf8::count(piece)});
  }
  void add(const char32_t* cps, size_t n) {
    size_t b = 0, e = n;
    while (b < e && utf8::is_space(cps[b])) ++b;
    while (e > b && utf8::is_space(cps[e - 1])) --e;
    if (b == e) return;
    auto index = static_cast<std::int64_t>(out.size());
    out.push_back(Chunk{index, utf8::encode(cps + b, e - b), static_cast<std::int64_t>(e - b)});
  }
};

// Pieces of at most `size` code points, each cut after the last break past
// 60% of it when there is one, the next starting `overlap` code points
// before the cut. Only the code points of the piece at hand are decoded, so
// a long section costs no copy of itself.
void splitSection(std::string_view section, std::int64_t size, std::int64_t overlap, Pieces& pieces,
                  std::vector<char32_t>& cps) {
  const std::int64_t n = utf8::count(section);
  if (n <= size) {
    pieces.add(section);
    return;
  }
  const std::int64_t floor_off = size * 6 / 10;
  std::int64_t s = 0;
  size_t at = 0;  // the byte where code point s starts
  while (s < n && !pieces.stop()) {
    utf8::to_code_points(section, at, size, cps);
    std::int64_t e = s + size;
    if (e >= n) {
      pieces.add(cps.data(), static_cast<size_t>(n - s));
      return;
    }
    std::int64_t cut = e;
    for (std::int64_t p = e - 1; p >= s + floor_off; --p) {
      if (is_break(cps[static_cast<size_t>(p - s)])) {
        cut = p + 1;
        break;
      }
    }
    pieces.add(cps.data(), static_cast<size_t>(cut - s));
    std::int64_t next = cut - overlap > s ? cut - overlap : cut;
    at = utf8::skip(section, at, next - s);
    s = next;
  }
}

std::vector<Chunk> split(std::string_view text, SplitConfig cfg, const CancellationToken* ctx, bool& stopped) {
  std::int64_t size = cfg.chunk_size;
  std::int64_t overlap = cfg.chunk_overlap;
  if (size < 1) {
    size = 800;
    overlap = 100;
  }
  if (overlap < 0 || overlap >= size) overlap = size / 8;
  // Sizes beyond any text change nothing; the bound keeps the arithmetic safe.
  size = std::min<std::int64_t>(size, std::int64_t{1} << 40);
  overlap = std::min(overlap, size - 1);

  std::vector<Chunk> chunks;
  Pieces pieces{chunks, ctx};
  std::vector<char32_t> cps;
  for (std::string_view section : splitByHeadings(text)) {
    if (pieces.stop()) break;
    splitSection(section, size, overlap, pieces, cps);
  }
  stopped = pieces.stopped;
  return chunks;
}

}  // namespace

std::vector<Chunk> Split(std::string_view text, SplitConfig cfg) {
  bool stopped = false;
  return split(text, cfg, nullptr, stopped);
}

Result<std::vector<Chunk>> Split(std::string_view text, SplitConfig cfg, const CancellationToken& ctx) {
  bool stopped = false;
  auto chunks = split(text, cfg, &ctx, stopped);
  if (stopped || ctx.is_cancelled() || ctx.deadline_passed())
    return fail(ctx.deadline_passed() ? "split: context deadline exceeded" : "split: context canceled");
  return chunks;
}

}  // namespace velmora::kb::document
