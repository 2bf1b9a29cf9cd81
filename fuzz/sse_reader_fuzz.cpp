// The event-stream reader, with every set of its options, on arbitrary
// bytes cut into arbitrary pieces: the blocks do not depend on where the
// pieces are cut, are valid UTF-8 and hold no separator; under a small bound
// the blocks read before the overflow are the first blocks of the whole
// body; every block parser accepts whatever the reader gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sidecars/kb_sse.hpp"
#include "shell/sidecars/sse.hpp"
#include "velmora/common/utf8.hpp"

namespace {

using velmora::shell::SseReader;
using velmora::shell::SseReaderOptions;

// Cuts `body` after each position whose byte in `cuts` is odd.
std::vector<std::string_view> pieces(std::string_view body, std::string_view cuts) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i + 1 < body.size() && i < cuts.size() && (cuts[i] & 1)) {
      out.push_back(body.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  out.push_back(body.substr(start));
  return out;
}

void check_block(std::string_view block) {
  if (!velmora::utf8_valid(block) || block.find("\n\n") != std::string_view::npos) std::abort();
  (void)velmora::shell::parse_sse_block(block);
  (void)velmora::shell::parse_publish_block(block);
  (void)velmora::shell::read_generate_block(block);
  (void)velmora::shell::read_rebuild_block(block);
}

struct Read {
  std::vector<std::string> blocks;
  std::string rest;  // what finish() gives; not read after an overflow
  bool overflow = false;
};

Read read(const std::vector<std::string_view>& parts, SseReaderOptions options) {
  SseReader r(options);
  Read out;
  for (auto p : parts) {
    auto step = r.feed(p, [&](std::string_view b) {
      out.blocks.emplace_back(b);
      return true;
    });
    if (step == SseReader::Step::Stopped) std::abort();
    if ((step == SseReader::Step::Overflow) != (r.pending() > options.max_pending)) std::abort();
    if (step == SseReader::Step::Overflow) {
      out.overflow = true;
      return out;
    }
  }
  out.rest = r.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first half of the input is the body, the second says where to cut it
  // and, by its first byte, how small the bound is.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view body = all.substr(0, size / 2 + size % 2);
  std::string_view cuts = all.substr(body.size());
  const std::size_t bound = 1 + (cuts.empty() ? 0 : static_cast<unsigned char>(cuts[0]) % 64);
  const std::vector<std::string_view> whole{body};
  const auto cut = pieces(body, cuts);

  using velmora::shell::CarriageReturn;
  using velmora::shell::PieceTail;
  for (CarriageReturn cr : {CarriageReturn::Kept, CarriageReturn::Folded, CarriageReturn::FoldedHeld})
    for (PieceTail tail : {PieceTail::Completable, PieceTail::AnyLead}) {
      SseReaderOptions options{velmora::shell::kMaxKbPending, cr, tail};
      const Read once = read(whole, options);
      const Read cut_up = read(cut, options);
      if (once.overflow || cut_up.overflow) std::abort();
      if (cut_up.blocks != once.blocks || cut_up.rest != once.rest) std::abort();
      for (const auto& b : once.blocks) check_block(b);
      check_block(once.rest);

      options.max_pending = bound;
      const Read tight = read(cut, options);
      if (tight.blocks.size() > once.blocks.size() ||
          !std::equal(tight.blocks.begin(), tight.blocks.end(), once.blocks.begin()))
        std::abort();
      if (!tight.overflow && (tight.blocks != once.blocks || tight.rest != once.rest)) std::abort();
    }
  return 0;
}
