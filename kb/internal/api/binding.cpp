#include "internal/api/binding.hpp"

#include <limits>

namespace velmora::kb::api {

namespace {

// A parse that only counts: it stops at the first value when the top level
// is not an object, and as soon as the values exceed the limit.
class BodyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit BodyCheck(std::size_t max_values) : max_(max_values) {}

  bool null() override { return top_null() || value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    started_ = true;
    return value();
  }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return value(); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A top-level null reads as an empty object.
  bool top_null() {
    if (started_) return false;
    started_ = true;
    return true;
  }
  bool value() {
    if (!started_) return false;  // the top level is not an object
    return ++count_ <= max_;
  }

  std::size_t max_;
  std::size_t count_ = 0;
  bool started_ = false;
};

}  // namespace

bool IsSmallJsonObject(std::string_view body, std::size_t max_values) {
  BodyCheck check(max_values);
  return nlohmann::json::sax_parse(body, &check);
}

Binder::Binder(const std::string& body) {
  if (!IsSmallJsonObject(body)) {
    ok_ = false;
    return;
  }
  j_ = nlohmann::json::parse(body, nullptr, false);
  if (j_.is_discarded() || j_.is_null()) j_ = nlohmann::json::object();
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
