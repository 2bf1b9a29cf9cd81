#pragma once
// A strict, position-aware JSON text reader. It reads tokens straight into
// typed values: records read their members through it without building a
// tree. Failures are sticky: the first one is kept with its position and
// every later call returns false.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/models/json/byte_scan.hpp"

namespace velmora::shell::json {

// Nesting limit for records, lists and the objects and arrays of JSON values.
inline constexpr int kMaxDepth = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text, std::size_t pos = 0, int depth = 0) : s_(text), pos_(pos), depth_(depth) {}

  // Skips space, tab, line feed and carriage return; returns the next byte
  // or -1 at the end.
  int peek_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }
  bool at_end() { return peek_ws() < 0; }

  // Nesting: each record, list or JSON container counts one level.
  bool enter();
  void leave() { --depth_; }
  int depth() const { return depth_; }

  // Object walk, after the opening brace has been consumed. Returns true with
  // `key` set for the next member (positioned at its value), true with
  // `done` set at the closing brace (consumed), false on a fault.
  bool next_member(bool& first, bool& done, std::string_view& key);
  // Steps over `bytes` when the text goes on with exactly them (and no
  // fault is kept); false, position kept, otherwise.
  // A short integer at the position (an optional minus, at most
  // `max_digits` digits without a leading zero, ending where the number
  // ends), read straight from its digits into `v` (its magnitude); false,
  // position kept, for anything the full number scan must look at.
  bool plain_digits(std::uint64_t& v, std::size_t max_digits);
  bool take(std::string_view bytes) {
    if (failed_ || s_.size() - pos_ < bytes.size() || !same_bytes(s_.data() + pos_, bytes.data(), bytes.size()))
      return false;
    pos_ += bytes.size();
    return true;
  }
  // Array walk, after the opening bracket: true with `done` at the end.
  bool next_element(bool& first, bool& done);

  bool read_string(std::string& out);
  // A string as a view: into the text when it has no escapes, else into
  // `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch);
  // As above, into the reader's own scratch: valid until the next string.
  bool read_string_view(std::string_view& out) { return read_string_view(out, scratch_); }
  bool read_bool(bool& out);
  bool read_null();
  bool read_double(double& out);
  // Integers: a number without fraction or exponent within [min, max].
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  // Any JSON value as a tree (objects: the last of repeated keys wins).
  bool read_json(nlohmann::json& out);
  // Reads over one well-formed value of any depth, without the nesting limit.
  bool skip_value();

  // Records the first fault at the current position.
  bool fail(std::string reason);
  bool fail_at(std::size_t pos, std::string reason);
  // A wrong-type fault describing the value that stands here.
  bool fail_type(std::string_view expected);
  bool failed() const { return failed_; }
  // The fault text, ending with " at line L column C".
  const std::string& error() const { return error_; }

 private:
  struct Number {
    std::size_t begin = 0, end = 0;
    bool negative = false, is_float = false;
  };
  bool scan_number(Number& n);
  bool scan_literal(std::string_view word);
  // read_string_view past its short plain case, at the opening quote, with
  // the first `plain` bytes of the content known to need no look.
  [[gnu::noinline]] bool read_string_rest(std::string_view& out, std::string& scratch, std::size_t plain);
  bool read_json_inner(nlohmann::json& out);
  std::string describe_here();

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::string error_;
  std::string scratch_;
};

// A description of a parsed value for wrong-type texts ("string \"x\"",
// "integer `5`", "map", ...).
std::string describe_value(const nlohmann::json& v);

}  // namespace velmora::shell::json
