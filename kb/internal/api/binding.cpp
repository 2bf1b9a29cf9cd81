#include "internal/api/binding.hpp"

#include <limits>

namespace velmora::kb::api {

Binder::Binder(const std::string& body) {
  j_ = nlohmann::json::parse(body, nullptr, false);
  if (j_.is_discarded()) {
    ok_ = false;
    j_ = nlohmann::json::object();
  } else if (j_.is_null()) {
    j_ = nlohmann::json::object();
  } else if (!j_.is_object()) {
    ok_ = false;
    j_ = nlohmann::json::object();
  }
}

const nlohmann::json* Binder::field(const char* key) {
  if (!ok_) return nullptr;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Binder::has(const char* key) const {
  auto it = j_.find(key);
  return it != j_.end() && !it->is_null();
}

Binder& Binder::str(const char* key, std::string& out) {
  if (auto* v = field(key)) {
    if (v->is_string()) out = v->get<std::string>();
    else ok_ = false;
  }
  return *this;
}

Binder& Binder::i64(const char* key, std::int64_t& out) {
  if (auto* v = field(key)) {
    if (v->is_number_integer()) out = v->get<std::int64_t>();
    else if (v->is_number_unsigned() || v->is_number_float()) ok_ = false;
    else ok_ = false;
  }
  return *this;
}

Binder& Binder::integer(const char* key, int& out) {
  std::int64_t v = out;
  i64(key, v);
  if (ok_) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) ok_ = false;
    else out = static_cast<int>(v);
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
