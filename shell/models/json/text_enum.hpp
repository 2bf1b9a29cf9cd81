#pragma once
// Enumerations written as their text. Two reading policies:
//  - catch-all: a text that names no other value reads as the last value;
//    besides a string, a one-entry object whose value is null reads by its
//    key; every other token fails with "expected value";
//  - exact: the text must name a value ("unknown variant"); a one-entry
//    object with a null value reads by its key; an object of another size
//    fails with "map with a single key"; every other value with "string or
//    map".
// A traits type gives the texts in declaration order (`names`) and the
// policy (`catch_all`).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shell/models/json/record.hpp"

namespace velmora::shell::json {

template <class E>
struct TextEnumTraits;  // static constexpr std::array<std::string_view, N> names; static constexpr bool catch_all;

template <class E>
concept TextEnum = requires {
  TextEnumTraits<E>::names;
};

template <TextEnum E>
std::string_view enum_text(E e) {
  return TextEnumTraits<E>::names[static_cast<std::size_t>(e)];
}

template <TextEnum E>
struct Codec<E> {
  using Tr = TextEnumTraits<E>;
  static constexpr std::size_t N = Tr::names.size();

  // The value a text names; with the catch-all policy, the last value for
  // any other text.
  static bool match(std::string_view s, E& out) {
    const std::size_t known = Tr::catch_all ? N - 1 : N;
    for (std::size_t i = 0; i < known; ++i)
      if (Tr::names[i] == s) {
        out = static_cast<E>(i);
        return true;
      }
    if constexpr (Tr::catch_all) {
      out = static_cast<E>(N - 1);
      return true;
    }
    return false;
  }
  static std::string unknown_variant(std::string_view s) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) list += fmt::format("{}`{}`", i ? ", " : "", Tr::names[i]);
    return fmt::format("unknown variant `{}`, expected one of {}", s, list);
  }

  static bool read(TextReader& r, E& out) {
    int c = r.peek_ws();
    if (c == '"') {
      std::string scratch;
      std::string_view s;
      if (!r.read_string_view(s, scratch)) return false;
      return match(s, out) || r.fail(unknown_variant(s));
    }
    if (c == '{') {
      if (!r.enter()) return false;
      r.advance();
      bool first = true, done = false;
      std::string_view key;
      if (!r.next_member(first, done, key)) return false;
      if (done) return r.fail(Tr::catch_all ? "expected value" : "invalid value: map, expected map with a single key");
      E e{};
      if (!match(key, e)) return r.fail(unknown_variant(key));
      if (r.peek_ws() != 'n') return r.fail_type("unit variant");
      if (!r.read_null()) return false;
      if (!r.next_member(first, done, key)) return false;
      if (!done) return r.fail(Tr::catch_all ? "expected value" : "invalid value: map, expected map with a single key");
      r.leave();
      out = e;
      return true;
    }
    if (c < 0) return r.fail("EOF while parsing a value");
    if constexpr (Tr::catch_all) return r.fail("expected value");
    else return r.fail_type("string or map");
  }

  static bool from_value(const nlohmann::json& v, E& out, ValueError& err) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (match(s, out)) return true;
      err.message = unknown_variant(s);
      return false;
    }
    if (v.is_object()) {
      if (v.size() != 1) {
        err.message = "invalid value: map, expected map with a single key";
        return false;
      }
      auto it = v.begin();
      if (!match(it.key(), out)) {
        err.message = unknown_variant(it.key());
        return false;
      }
      if (!it.value().is_null()) {
        err.message = fmt::format("invalid type: {}, expected unit variant", describe_value(it.value()));
        return false;
      }
      return true;
    }
    err.message = fmt::format("invalid type: {}, expected string or map", describe_value(v));
    return false;
  }

  static void write(Writer& w, E e) { w.string(enum_text(e)); }
};

}  // namespace velmora::shell::json
