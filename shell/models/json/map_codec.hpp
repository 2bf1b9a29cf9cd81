#pragma once
// JSON objects read as maps from key to a typed value: every member is read
// in full, and a repeated key replaces the earlier value.
#include <map>
#include <string>

#include "shell/models/json/record.hpp"

namespace velmora::shell::json {

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(TextReader& r, std::map<std::string, T>& out) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) return r.fail("EOF while parsing a value");
      return r.fail_type("a map");
    }
    if (!r.enter()) return false;
    r.advance();
    std::map<std::string, T> m;
    bool first = true, done = false;
    std::string_view key;
    for (;;) {
      if (!r.next_member(first, done, key)) return false;
      if (done) break;
      std::string k(key);  // the view may point into the reader's scratch
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    r.leave();
    out = std::move(m);
    return true;
  }
  static bool from_value(const nlohmann::json& v, std::map<std::string, T>& out, ValueError& e) {
    if (!v.is_object()) {
      e.message = fmt::format("invalid type: {}, expected a map", describe_value(v));
      return false;
    }
    std::map<std::string, T> m;
    for (auto it = v.begin(); it != v.end(); ++it) {
      T x{};
      if (!Codec<T>::from_value(it.value(), x, e)) return false;
      m.insert_or_assign(it.key(), std::move(x));
    }
    out = std::move(m);
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.put('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) w.put(',');
      first = false;
      w.string(k);
      w.put(':');
      Codec<T>::write(w, v);
    }
    w.put('}');
  }
};

}  // namespace velmora::shell::json
