#include "internal/document/text.hpp"

#include "internal/document/utf8.hpp"

namespace velmora::kb::document {

namespace {

// Calls fn(line) for each line of `text` split at "\n" (a trailing "\n" ends
// in one more, empty line). fn returns false to stop.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

}  // namespace

std::string normalizeWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_empty = false;
  bool any = false;
  for_each_line(text, [&](std::string_view line) {
    std::string collapsed;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    size_t i = 0;
    bool space = false;
    while (i < line.size()) {
      size_t len;
      char32_t c = p[i] < 0x80 ? (len = 1, p[i]) : utf8::decode(p + i, line.size() - i, len);
      if (utf8::is_space(c)) {
        space = true;
      } else {
        if (space && !collapsed.empty()) collapsed.push_back(' ');
        space = false;
        collapsed.append(line.data() + i, len);
      }
      i += len;
    }
    if (collapsed.empty()) {
      pending_empty = true;
      return true;
    }
    if (any) out += pending_empty ? "\n\n" : "\n";
    out += collapsed;
    any = true;
    pending_empty = false;
    return true;
  });
  return out;
}

std::string cutCodePoints(std::string_view text, size_t n) {
  if (static_cast<size_t>(utf8::count(text)) <= n) return std::string(text);
  std::vector<char32_t> cps;
  utf8::to_code_points(text, 0, static_cast<std::int64_t>(n), cps);
  return utf8::encode(cps.data(), cps.size());
}

std::string firstLine(std::string_view body) {
  std::string title;
  for_each_line(body, [&](std::string_view line) {
    size_t hashes = line.find_first_not_of('#');
    line.remove_prefix(hashes == std::string_view::npos ? line.size() : hashes);
    line = utf8::trim(line);
    if (line.empty()) return true;
    title = cutCodePoints(line, 80);
    return false;
  });
  return title.empty() ? "untitled" : title;
}

bool isHeading(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '#') return false;
  size_t j = line.find_first_not_of('#', i);
  return j != std::string_view::npos && (line[j] == ' ' || line[j] == '\t');
}

}  // namespace velmora::kb::document
