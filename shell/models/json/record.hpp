#pragma once
// Records declared once, as a name and an ordered list of field descriptors,
// and read and written by one set of rules:
//  - object form: keys matched exactly; undeclared keys skipped (their value
//    must still be well-formed); a key met twice is refused; after the
//    closing brace the required fields never met fail, in declaration order;
//  - array form: the fields in declaration order; a short array fails unless
//    every missing field has a default; a long one fails;
//  - optional fields take an absent key and null alike as none.
// Each value type has a Codec with a text reader, a reader of parsed values
// (command arguments) and a writer.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/models/json/byte_scan.hpp"
#include "shell/models/json/json_reader.hpp"
#include "shell/models/json/json_writer.hpp"
#include "velmora/common/expected.hpp"

namespace velmora::shell::json {

// Reading rule for an absent key.
enum class Rule { Required, Optional, Default };
// Writing rule for a field whose value is none.
enum class Write { Always, OmitWhenNone };

// Failure while reading a parsed value: the reason, without position.
struct ValueError {
  std::string message;
};

template <class T, class = void>
struct Codec;

template <class R>
struct RecordTraits;  // specialised per record: static const RecordDecl<R>& decl();

template <class R>
concept Record = requires {
  RecordTraits<R>::decl();
};

template <class R>
struct FieldDesc {
  std::string_view key;
  // The member's head as written: a comma, the key's JSON string and a colon.
  std::string head;
  Rule rule = Rule::Required;
  Write write_rule = Write::Always;
  bool (*read)(TextReader&, R&) = nullptr;
  bool (*from_value)(const nlohmann::json&, R&, ValueError&) = nullptr;
  void (*write)(Writer&, const R&) = nullptr;
  bool (*is_none)(const R&) = nullptr;
};

template <class R>
struct RecordDecl {
  std::string_view name;  // "UserInfo"; failure texts say "struct UserInfo"
  std::vector<FieldDesc<R>> fields;

  std::string struct_name() const { return fmt::format("struct {}", name); }
  // One bit per field that must be present, by declaration index.
  std::uint64_t required_fields() const {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].rule == Rule::Required) m |= std::uint64_t{1} << i;
    return m;
  }
  // Exact, case-sensitive match; -1 for an undeclared key. `hint` is tried
  // first: keys mostly come in declaration order.
  int find(std::string_view key, std::size_t hint = 0) const {
    const std::size_t n = fields.size();
    if (hint >= n) hint = 0;
    // From the hint on, then from the start: keys that skip some declared
    // ones are still found early.
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = hint + k < n ? hint + k : hint + k - n;
      const std::string_view f = fields[i].key;
      if (f.size() == key.size() && same_bytes(f.data(), key.data(), f.size())) return static_cast<int>(i);
    }
    return -1;
  }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
C class_of(M C::*);
template <class C, class M>
M member_of(M C::*);

// A field descriptor for member `Ptr`, read and written by its type's Codec.
template <auto Ptr>
auto field(std::string_view key, Rule rule = Rule::Required, Write write_rule = Write::Always) {
  using R = decltype(class_of(Ptr));
  using M = decltype(member_of(Ptr));
  FieldDesc<R> d;
  d.key = key;
  d.head = ",";
  Writer(d.head).string(key);
  d.head.push_back(':');
  d.rule = rule;
  d.write_rule = write_rule;
  d.read = [](TextReader& r, R& rec) { return Codec<M>::read(r, rec.*Ptr); };
  d.from_value = [](const nlohmann::json& v, R& rec, ValueError& e) { return Codec<M>::from_value(v, rec.*Ptr, e); };
  d.write = [](Writer& w, const R& rec) { Codec<M>::write(w, rec.*Ptr); };
  if constexpr (is_optional<M>::value) d.is_none = [](const R& rec) { return !(rec.*Ptr).has_value(); };
  return d;
}

// Shorthands: an optional field (absent or null gives none) and a field that
// takes the member's initial value when its key is absent.
template <auto Ptr>
auto opt(std::string_view key, Write write_rule = Write::Always) {
  return field<Ptr>(key, Rule::Optional, write_rule);
}
template <auto Ptr>
auto dflt(std::string_view key, Write write_rule = Write::Always) {
  return field<Ptr>(key, Rule::Default, write_rule);
}

// Declares record R, named NAME in failure texts, with the given field
// descriptors; inside the list `T` stands for R. Use in namespace json.
#define VELMORA_RECORD_NAMED(R, NAME, ...)               \
  template <>                                            \
  struct RecordTraits<R> {                               \
    static const RecordDecl<R>& decl() {                 \
      using T = R;                                       \
      static const RecordDecl<R> d{NAME, {__VA_ARGS__}}; \
      return d;                                          \
    }                                                    \
  };
#define VELMORA_RECORD(R, ...) VELMORA_RECORD_NAMED(R, #R, __VA_ARGS__)

// ---- record reading and writing ---------------------------------------

// Reads a record into `rec`, which holds a freshly made R{} (absent fields
// keep its values); on a failure `rec` is left part-read.
template <class R>
bool read_record_into(TextReader& r, R& rec) {
  const RecordDecl<R>& d = RecordTraits<R>::decl();
  int c = r.peek_ws();
  if (c != '{' && c != '[') {
    if (c < 0) return r.fail("EOF while parsing a value");
    return r.fail_type(d.struct_name());
  }
  if (!r.enter()) return false;
  r.advance();
  if (c == '{') {
    std::uint64_t seen = 0;
    std::size_t next = 0;
    bool first = true, done = false;
    std::string_view key;
    for (;;) {
      std::size_t key_pos = r.pos();
      int i;
      // The key that follows the last one read, as a compact text writes
      // it (comma, quoted key, colon), is taken whole without a look-up.
      if (next < d.fields.size() && r.take(std::string_view(d.fields[next].head).substr(first ? 1 : 0))) {
        i = static_cast<int>(next);
        first = false;
      } else {
        if (!r.next_member(first, done, key)) return false;
        if (done) break;
        i = d.find(key, next);
        if (i < 0) {
          if (!r.skip_value()) return false;
          continue;
        }
      }
      next = static_cast<std::size_t>(i) + 1;
      if (seen & (std::uint64_t{1} << i)) {
        (void)key_pos;
        return r.fail(fmt::format("duplicate field `{}`", d.fields[static_cast<std::size_t>(i)].key));
      }
      seen |= std::uint64_t{1} << i;
      if (!d.fields[static_cast<std::size_t>(i)].read(r, rec)) return false;
    }
    static const std::uint64_t required = d.required_fields();
    if ((seen & required) != required) {
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && d.fields[i].rule == Rule::Required)
          return r.fail(fmt::format("missing field `{}`", d.fields[i].key));
      }
    }
  } else {
    bool first = true, done = false;
    std::size_t n = 0;
    for (;;) {
      if (!r.next_element(first, done)) return false;
      if (done) break;
      if (n >= d.fields.size()) return r.fail("trailing characters");
      if (!d.fields[n].read(r, rec)) return false;
      ++n;
    }
    for (std::size_t i = n; i < d.fields.size(); ++i) {
      if (d.fields[i].rule != Rule::Default) {
        std::size_t count = d.fields.size();
        return r.fail(fmt::format("invalid length {}, expected {} with {} element{}", n, d.struct_name(), count,
                                  count == 1 ? "" : "s"));
      }
    }
  }
  r.leave();
  return true;
}

template <class R>
bool read_record(TextReader& r, R& out) {
  R rec{};
  if (!read_record_into(r, rec)) return false;
  out = std::move(rec);
  return true;
}

// Reads a value into `fresh`, a freshly made T: a record straight into it,
// anything else through its codec.
template <class T>
bool read_fresh(TextReader& r, T& fresh) {
  if constexpr (requires { Codec<T>::read_fresh(r, fresh); }) return Codec<T>::read_fresh(r, fresh);
  else return Codec<T>::read(r, fresh);
}

template <class R>
bool record_from_value(const nlohmann::json& v, R& out, ValueError& e) {
  const RecordDecl<R>& d = RecordTraits<R>::decl();
  R rec{};
  if (v.is_object()) {
    std::uint64_t seen = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      int i = d.find(it.key());
      if (i < 0) continue;
      seen |= std::uint64_t{1} << i;
      if (!d.fields[static_cast<std::size_t>(i)].from_value(it.value(), rec, e)) return false;
    }
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      if (!(seen & (std::uint64_t{1} << i)) && d.fields[i].rule == Rule::Required) {
        e.message = fmt::format("missing field `{}`", d.fields[i].key);
        return false;
      }
    }
  } else if (v.is_array()) {
    std::size_t n = v.size();
    if (n > d.fields.size()) {
      e.message = fmt::format("invalid length {}, expected fewer elements in array", n);
      return false;
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!d.fields[i].from_value(v[i], rec, e)) return false;
    for (std::size_t i = n; i < d.fields.size(); ++i) {
      if (d.fields[i].rule != Rule::Default) {
        std::size_t count = d.fields.size();
        e.message = fmt::format("invalid length {}, expected {} with {} element{}", n, d.struct_name(), count,
                                count == 1 ? "" : "s");
        return false;
      }
    }
  } else {
    e.message = fmt::format("invalid type: {}, expected {}", describe_value(v), d.struct_name());
    return false;
  }
  out = std::move(rec);
  return true;
}

template <class R>
void write_record(Writer& w, const R& rec) {
  const RecordDecl<R>& d = RecordTraits<R>::decl();
  w.put('{');
  bool first = true;
  for (const auto& f : d.fields) {
    if (f.write_rule == Write::OmitWhenNone && f.is_none && f.is_none(rec)) continue;
    w.raw(std::string_view(f.head).substr(first ? 1 : 0));
    first = false;
    f.write(w, rec);
  }
  w.put('}');
}

// ---- codecs of the value types ----------------------------------------

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else return sizeof(I) == 8 ? (std::is_signed_v<I> ? "i64" : "u64") : "integer";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(TextReader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v;
      if (!r.read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), int_name<I>())) return false;
      out = static_cast<I>(v);
    } else {
      std::uint64_t v;
      if (!r.read_unsigned(v, std::numeric_limits<I>::max(), int_name<I>())) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
  static bool from_value(const nlohmann::json& v, I& out, ValueError& e) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(u);
        return true;
      }
      e.message = fmt::format("invalid value: integer `{}`, expected {}", u, int_name<I>());
      return false;
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      bool ok = std::is_signed_v<I> ? (s >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
                                       s <= static_cast<std::int64_t>(std::numeric_limits<I>::max()))
                                    : (s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<I>::max());
      if (ok) {
        out = static_cast<I>(s);
        return true;
      }
      e.message = fmt::format("invalid value: integer `{}`, expected {}", s, int_name<I>());
      return false;
    }
    e.message = fmt::format("invalid type: {}, expected {}", describe_value(v), int_name<I>());
    return false;
  }
  static void write(Writer& w, I v) { w.integer(v); }
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
  static bool from_value(const nlohmann::json& v, bool& out, ValueError& e) {
    if (!v.is_boolean()) {
      e.message = fmt::format("invalid type: {}, expected a boolean", describe_value(v));
      return false;
    }
    out = v.get<bool>();
    return true;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static bool read(TextReader& r, double& out) { return r.read_double(out); }
  static bool from_value(const nlohmann::json& v, double& out, ValueError& e) {
    if (!v.is_number()) {
      e.message = fmt::format("invalid type: {}, expected f64", describe_value(v));
      return false;
    }
    out = v.get<double>();
    return true;
  }
  static void write(Writer& w, double v) { w.number(v); }
};

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
  static bool from_value(const nlohmann::json& v, std::string& out, ValueError& e) {
    if (!v.is_string()) {
      e.message = fmt::format("invalid type: {}, expected a string", describe_value(v));
      return false;
    }
    out = v.get<std::string>();
    return true;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

// Any JSON value, null included, held as parsed.
template <>
struct Codec<nlohmann::json> {
  static bool read(TextReader& r, nlohmann::json& out) { return r.read_json(out); }
  static bool from_value(const nlohmann::json& v, nlohmann::json& out, ValueError&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(TextReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      if (!r.read_null()) return false;
      out.reset();
      return true;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      // Made straight from the text: a short one in place, a long one at
      // its final size.
      std::string_view v;
      if (!r.read_string_view(v)) return false;
      out.emplace(v);
      return true;
    } else {
      out.emplace();
      return read_fresh(r, *out);
    }
  }
  static bool from_value(const nlohmann::json& v, std::optional<T>& out, ValueError& e) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T x{};
    if (!Codec<T>::from_value(v, x, e)) return false;
    out = std::move(x);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

// Reads a list element by element: `slot()` gives a freshly made T to read
// the next element into, and `take(T&)` gets it once it is read, before the
// next one is.
template <class T, class Slot, class Take>
bool read_each(TextReader& r, Slot&& slot, Take&& take) {
  int c = r.peek_ws();
  if (c != '[') {
    if (c < 0) return r.fail("EOF while parsing a value");
    return r.fail_type("a sequence");
  }
  if (!r.enter()) return false;
  r.advance();
  bool first = true, done = false;
  for (;;) {
    if (!r.next_element(first, done)) return false;
    if (done) break;
    T& v = slot();
    if (!read_fresh(r, v)) return false;
    take(v);
  }
  r.leave();
  return true;
}

template <class T>
struct Codec<std::vector<T>> {
  static bool read(TextReader& r, std::vector<T>& out) {
    std::vector<T> list;
    bool ok;
    if constexpr (std::is_same_v<T, bool>) {  // a packed vector has no element to read into
      bool v = false;
      ok = read_each<bool>(
          r, [&]() -> bool& { return v = false; }, [&](bool& b) { list.push_back(b); });
    } else {
      r.peek_ws();
      const std::size_t begin = r.pos();
      const int depth = r.depth() + 1;
      ok = read_each<T>(
          r,
          [&]() -> T& {
            // Room for two from the start: lists of two or more then skip
            // the move from a room of one.
            if (list.empty()) list.reserve(2);
            else if (list.size() == kEstimateAfter && depth <= kEstimateDepth) reserve_by_estimate(r, list, begin);
            return list.emplace_back();
          },
          [](T&) {});
      // A guess that was far too large gives its room back.
      if (ok && list.capacity() > 2 * list.size() + kEstimateAfter) list.shrink_to_fit();
    }
    if (!ok) return false;
    out = std::move(list);
    return true;
  }
  // A list near the top of a text (an answer's data) is mostly the rest of
  // the text: after its first elements, room for as many more as the rest
  // would hold at their mean size, within four times the rest's bytes.
  static constexpr std::size_t kEstimateAfter = 16;
  static constexpr int kEstimateDepth = 3;
  static void reserve_by_estimate(const TextReader& r, std::vector<T>& list, std::size_t begin) {
    const std::size_t read = r.pos() - begin;
    const std::size_t rest = r.text().size() - r.pos();
    const std::size_t mean = read / list.size() + 1;
    std::size_t more = std::min(rest / mean + 1, 4 * rest / sizeof(T) + 1);
    list.reserve(list.size() + more);
  }
  static bool from_value(const nlohmann::json& v, std::vector<T>& out, ValueError& e) {
    if (!v.is_array()) {
      e.message = fmt::format("invalid type: {}, expected a sequence", describe_value(v));
      return false;
    }
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& el : v) {
      T x{};
      if (!Codec<T>::from_value(el, x, e)) return false;
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.put('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.put(',');
      Codec<T>::write(w, v[i]);
    }
    w.put(']');
  }
};

template <Record R>
struct Codec<R> {
  static bool read(TextReader& r, R& out) { return read_record(r, out); }
  static bool read_fresh(TextReader& r, R& fresh) { return read_record_into(r, fresh); }
  static bool from_value(const nlohmann::json& v, R& out, ValueError& e) { return record_from_value(v, out, e); }
  static void write(Writer& w, const R& v) { write_record(w, v); }
};

// ---- conversions ------------------------------------------------------

// Converts every element of an optional list, in order; none gives [].
template <class Item, class Raw, class F>
std::vector<Item> convert_list(std::optional<std::vector<Raw>> raw, F convert) {
  std::vector<Item> out;
  if (!raw) return out;
  out.reserve(raw->size());
  for (auto& r : *raw) out.push_back(convert(std::move(r)));
  return out;
}

// ---- entry points ------------------------------------------------------

// Reads one whole text as T: white space may surround it, nothing else.
template <class T>
expected<T, std::string> read_text(std::string_view text) {
  TextReader r(text);
  T v{};
  if (!Codec<T>::read(r, v)) return unexpected(r.error());
  if (!r.at_end()) {
    r.fail("trailing characters");
    return unexpected(r.error());
  }
  return v;
}

// Reads a parsed value as T (argument reader).
template <class T>
expected<T, std::string> read_value(const nlohmann::json& v) {
  T out{};
  ValueError e;
  if (!Codec<T>::from_value(v, out, e)) return unexpected(std::move(e.message));
  return out;
}

template <class T>
void write_to(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  write_to(out, v);
  return out;
}

}  // namespace velmora::shell::json
