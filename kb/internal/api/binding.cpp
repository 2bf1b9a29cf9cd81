/*
 * Checks a JSON body while it is being parsed and then copies single keys into typed variables.
 * The parser's events pass through BodyCheck, which counts values and may forward them to a
 * document builder; Binder keeps the finished document. Its readers return the Binder so that
 * calls can be chained, and they share one ok_ flag that is only ever cleared, so the caller tests
 * it once after the last read.
 */
#include "internal/api/binding.hpp"

#include <limits>

namespace velmora::kb::api {

namespace {

using Dom = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

// A parse that counts: it stops at the first value when the top level is not
// an object, and as soon as the values exceed the limit. With a document
// builder it hands each event on, so that one pass both checks the body and
// builds what json::parse would.
class BodyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  BodyCheck(std::size_t max_values, Dom* dom) : max_(max_values), dom_(dom) {}

  // Before any object has started, a null is accepted without being counted; inside one it counts
  // like other values.
  bool null() override { return (top_null() || value()) && (!dom_ || dom_->null()); }
  bool boolean(bool v) override { return value() && (!dom_ || dom_->boolean(v)); }
  bool number_integer(number_integer_t v) override { return value() && (!dom_ || dom_->number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value() && (!dom_ || dom_->number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    return value() && (!dom_ || dom_->number_float(v, s));
  }
  bool string(string_t& v) override { return value() && (!dom_ || dom_->string(v)); }
  bool binary(binary_t& v) override { return value() && (!dom_ || dom_->binary(v)); }
  // Set before value() runs, so the top-level object passes and counts itself: {"a":1} holds two
  // values. Keys and closing brackets are not counted.
  bool start_object(std::size_t n) override {
    started_ = true;
    return value() && (!dom_ || dom_->start_object(n));
  }
  bool key(string_t& k) override { return !dom_ || dom_->key(k); }
  bool end_object() override { return !dom_ || dom_->end_object(); }
  bool start_array(std::size_t n) override { return value() && (!dom_ || dom_->start_array(n)); }
  bool end_array() override { return !dom_ || dom_->end_array(); }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A top-level null reads as an empty object.
  bool top_null() {
    if (started_) return false;
    started_ = true;
    return true;
  }
  // A top-level array, string or number arrives with started_ still false and ends the parse
  // there.
  bool value() {
    if (!started_) return false;  // the top level is not an object
    return ++count_ <= max_;
  }

  std::size_t max_;
  Dom* dom_;
  std::size_t count_ = 0;
  bool started_ = false;
};

}  // namespace

bool IsSmallJsonObject(std::string_view body, std::size_t max_values) {
  BodyCheck check(max_values, nullptr);
  return nlohmann::json::sax_parse(body, &check);
}

// The document is built in a local, so a refused body leaves j_ an empty object: later reads find
// no keys and ok() stays false.
Binder::Binder(const std::string& body) {
  nlohmann::json j;
  Dom dom(j, false);
  BodyCheck check(kMaxBodyValues, &dom);
  if (!nlohmann::json::sax_parse(std::string_view(body), &check)) {
    ok_ = false;
    return;
  }
  // A null body keeps the empty object, which field() can search.
  if (!j.is_null()) j_ = std::move(j);
}

const nlohmann::json* Binder::field(const char* key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

Binder& Binder::str(const char* key, std::string& out) {
  if (auto* v = field(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else ok_ = false;
  }
  return *this;
}

namespace {
// An integer in the signed 64-bit range (non-negative ones are read as unsigned).
std::optional<std::int64_t> signed_integer(const nlohmann::json& v) {
  // Tested first because is_number_integer is also true for unsigned values. 9223372036854775808
  // is one above the signed maximum and is refused here rather than turning negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}
}  // namespace

Binder& Binder::i64(const char* key, std::int64_t& out) {
  if (auto* v = field(key)) {
    if (auto n = signed_integer(*v)) out = *n;
    else ok_ = false;
  }
  return *this;
}

// A number such as 3000000000 fits 64 bits but not int, so it clears ok_ and leaves out unchanged.
// 3.0 fails too, being a float.
Binder& Binder::integer(const char* key, int& out) {
  if (auto* v = field(key)) {
    auto n = signed_integer(*v);
    if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) out = static_cast<int>(*n);
    else ok_ = false;
  }
  return *this;
}

Binder& Binder::f64(const char* key, double& out) {
  if (auto* v = field(key)) {
    // Integers are accepted as well, so 3 reads as 3.0.
    if (v->is_number()) out = v->get<double>();
    else ok_ = false;
  }
  return *this;
}

Binder& Binder::boolean(const char* key, bool& out) {
  if (auto* v = field(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else ok_ = false;
  }
  return *this;
}

// A missing or null key leaves out untouched, so an empty optional stays distinct from an explicit
// false.
Binder& Binder::opt_boolean(const char* key, std::optional<bool>& out) {
  if (auto* v = field(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else ok_ = false;
  }
  return *this;
}

Binder& Binder::str_list(const char* key, std::vector<std::string>& out) {
  if (auto* v = field(key)) {
    if (!v->is_array()) {
      ok_ = false;
      return *this;
    }
    // Collected aside so that a bad element leaves out as it was: ["a",null] gives "a" and an
    // empty string, while ["a",1] changes nothing and clears ok_.
    std::vector<std::string> items;
    for (const auto& e : *v) {
      if (e.is_null()) items.emplace_back();
      else if (e.is_string()) items.push_back(e.get<std::string>());
      else {
        ok_ = false;
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

}  // namespace velmora::kb::api
