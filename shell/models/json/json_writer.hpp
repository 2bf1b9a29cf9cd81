#pragma once
// Compact JSON text output: no white space; texts escape only the quotation
// mark, the reverse solidus and control characters; other characters are
// written as their UTF-8 bytes.
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::shell::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_.append(text); }
  void put(char c) { out_.push_back(c); }
  void string(std::string_view text);
  void boolean(bool b) {
    if (b) out_.append("true", 4);
    else out_.append("false", 5);
  }
  void null() { out_.append("null", 4); }
  template <class I>
  void integer(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // Shortest form that reads back to the same value; not finite: null.
  void number(double v);
  // A JSON value as held (object keys in ascending byte order).
  void value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  std::string& out_;
};

// The JSON string of a text.
std::string quote(std::string_view text);

}  // namespace velmora::shell::json
