/*
 * Turns a Range header and a file size into the part to send, falling back to the whole file when
 * the text does not parse and keeping Unsatisfiable for well-formed ranges that select no byte.
 */
#include "shell/platform/gtk/byte_range.hpp"

#include <charconv>

namespace velmora::shell::platform {

namespace {

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so "12x" leaves end short of the text; a number
  // beyond 64 bits sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole;
  if (!header) return whole;
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole;  // several ranges: the whole file is a valid answer
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first_text = trim(h.substr(0, dash));
  auto last_text = trim(h.substr(dash + 1));
  RangeAnswer out;
  out.kind = RangeAnswer::Kind::Partial;
  if (first_text.empty()) {
    auto n = number(last_text);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable, {}};
    // For 1000 bytes, "-200" gives 800 to 999 and "-5000" gives 0 to 999.
    out.range = {size - std::min(*n, size), size - 1};
    return out;
  }
  auto first = number(first_text);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = number(last_text);
    if (!last || *last < *first) return whole;
  }
  // This also takes size 0, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeAnswer::Kind::Unsatisfiable, {}};
  out.range = {*first, last ? std::min(*last, size - 1) : size - 1};
  return out;
}

}  // namespace velmora::shell::platform
