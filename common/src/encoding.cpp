/*
 * Turns bytes into lowercase hex or padded standard base64 text, and back. Hex decoding has a
 * single loop, hex_decode_prefix, which keeps the bytes read before the first bad pair; hex_decode
 * runs it and accepts just a complete result. Base64 encoding goes through libsodium, straight
 * onto the end of the caller's string, while decoding is a local table loop.
 */
#include "velmora/common/encoding.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace velmora {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// "4a6bzz" gives two bytes and complete = false. An odd length ends the loop with i one short of
// the size, so it counts as incomplete too; empty text is complete.
std::string hex_decode_prefix(std::string_view text, bool* complete) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (complete) *complete = (i == text.size());
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  bool complete = false;
  std::string out = hex_decode_prefix(text, &complete);
  if (!complete) return std::nullopt;
  return out;
}

// Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
std::size_t base64_length(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

void base64_append(std::string& out, std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  const std::size_t at = out.size();
  const std::size_t room = sodium_base64_encoded_len(bytes.size(), variant);  // with the terminating NUL
  out.resize(at + room);
  sodium_bin2base64(out.data() + at, room, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // Cuts the NUL off again, so that the next append continues right after the text.
  out.resize(out.size() - 1);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

// Strict: length a multiple of four, "=" only as the one or two last
// characters, the bits after the last whole byte zero, nothing else. A table
// look-up per character; the data is not secret, so no constant time.
std::optional<std::string> base64_decode(std::string_view text) {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xff);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // text.size() - 2 is in range, as the text is not empty and its length is a multiple of four.
  std::size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // A padded last group is decoded separately, since '=' is 0xff in the table.
  const std::size_t full = text.size() - (pad ? 4 : 0);
  std::uint8_t bad = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < full; i += 4) {
    std::uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // Alphabet values stay below 64, so a single check of the top two bits after the loop covers
    // all these groups.
    bad |= a | b | c | d;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    o[j++] = static_cast<unsigned char>(v >> 16);
    o[j++] = static_cast<unsigned char>(v >> 8);
    o[j++] = static_cast<unsigned char>(v);
  }
  if (bad & 0xc0) return std::nullopt;  // 0xff marks a character outside the alphabet
  if (pad) {
    const unsigned char* q = in + full;
    std::uint8_t a = table[q[0]], b = table[q[1]];
    if ((a | b) & 0xc0) return std::nullopt;
    if (pad == 2) {
      // Two characters hold 12 bits for one byte, so the low four must be zero: "QQ==" is
      // accepted, "QR==" is not.
      if (b & 0x0f) return std::nullopt;
      o[j++] = static_cast<unsigned char>((a << 2) | (b >> 4));
    } else {
      std::uint8_t c = table[q[2]];
      if ((c & 0xc0) || (c & 0x03)) return std::nullopt;
      o[j++] = static_cast<unsigned char>((a << 2) | (b >> 4));
      o[j++] = static_cast<unsigned char>((b << 4) | (c >> 2));
    }
  }
  return out;
}

}  // namespace velmora
