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
  // One pass over the text, writing each line straight into the result: its
  // separator goes first and is taken back when the line turns out empty.
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  bool pending_empty = false;
  size_t i = 0;
  for (;;) {
    const size_t mark = out.size();
    if (!out.empty()) out += pending_empty ? "\n\n" : "\n";
    const size_t line_start = out.size();
    bool space = false;
    while (i < n && p[i] != '\n') {
      size_t len;
      if (p[i] < 0x80) {
        if (ascii_space(p[i])) {
          space = true;
          ++i;
          continue;
        }
        len = 1;
        while (i + len < n && p[i + len] < 0x80 && !ascii_space(p[i + len])) ++len;
      } else if (utf8::is_space(utf8::decode(p + i, n - i, len))) {
        space = true;
        i += len;
        continue;
      }
      if (space && out.size() > line_start) out.push_back(' ');
      space = false;
      out.append(text.data() + i, len);
      i += len;
    }
    pending_empty = out.size() == line_start;
    if (pending_empty) out.resize(mark);
    if (i >= n) break;
    ++i;  // the line's "\n"
  }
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
