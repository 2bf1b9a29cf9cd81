#pragma once
// Eight bytes at a time over JSON string content: the reader and the writer
// step over runs that hold nothing they must look at.
#include <cstdint>
#include <cstring>

namespace velmora::shell::json {

namespace byte_scan {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// High bit set in each byte of `v` that is zero (exact for "any").
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
inline std::uint64_t quote_escape_or_control(std::uint64_t v) {
  std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHighs;
  return below_space | zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\'));
}
}  // namespace byte_scan

// None of the eight bytes at `p` is a quotation mark, reverse solidus or
// control character.
inline bool no_escape8(const char* p) { return byte_scan::quote_escape_or_control(byte_scan::load8(p)) == 0; }

// As no_escape8, and all eight are ASCII.
inline bool plain_ascii8(const char* p) {
  std::uint64_t v = byte_scan::load8(p);
  return ((v & byte_scan::kHighs) | byte_scan::quote_escape_or_control(v)) == 0;
}

}  // namespace velmora::shell::json
