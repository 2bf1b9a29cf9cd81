// The event-stream block readers on arbitrary bytes cut into arbitrary pieces:
// the blocks do not depend on where the pieces are cut, are valid UTF-8 and
// hold no separator; every block parser accepts whatever a reader gives.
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

using velmora::shell::SseBlockReader;
using velmora::shell::SseReader;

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

std::vector<std::string> listener_blocks(const std::vector<std::string_view>& parts) {
  SseReader r;
  std::vector<std::string> out;
  std::string block;
  for (auto p : parts) {
    r.feed(p);
    while (r.next_block(block)) out.push_back(block);
  }
  out.push_back(r.finish());
  return out;
}

std::vector<std::string> relay_blocks(const std::vector<std::string_view>& parts, bool fold_cr) {
  SseBlockReader r(fold_cr);
  std::vector<std::string> out;
  for (auto p : parts) {
    auto step = r.feed(p, [&](std::string_view b) {
      out.emplace_back(b);
      return true;
    });
    if (step != SseBlockReader::Step::More) std::abort();
  }
  out.push_back(r.finish());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first half of the input is the body, the second says where to cut it.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view body = all.substr(0, size / 2 + size % 2);
  std::string_view cuts = all.substr(body.size());
  const std::vector<std::string_view> whole{body};
  const auto cut = pieces(body, cuts);

  auto listener = listener_blocks(cut);
  if (listener != listener_blocks(whole)) std::abort();
  for (const auto& b : listener) check_block(b);
  for (bool fold_cr : {true, false}) {
    auto relay = relay_blocks(cut, fold_cr);
    if (relay != relay_blocks(whole, fold_cr)) std::abort();
    for (const auto& b : relay) {
      if (!velmora::utf8_valid(b)) std::abort();
      if (fold_cr) check_block(b);
    }
  }
  return 0;
}
