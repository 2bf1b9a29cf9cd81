#pragma once
// Reading a JSON request body into a request record: unknown keys are
// ignored, a null or missing key leaves the field as it is, and a value of
// the wrong type, an empty body or text that is not a JSON object fails.
// A key of the wrong type does not keep the other keys from being read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::kb::api {

// Values a request body may hold; the records of this API hold a few dozen.
inline constexpr std::size_t kMaxBodyValues = 100000;

// True when `body` is valid JSON whose top level is an object (or null),
// with at most `max_values` values. Builds nothing: a body that fails costs
// no memory beyond its text.
bool IsSmallJsonObject(std::string_view body, std::size_t max_values = kMaxBodyValues);

class Binder {
 public:
  // Checks the body as IsSmallJsonObject does and reads it in the same pass;
  // a refused body leaves at most the values counted so far to free.
  explicit Binder(const std::string& body);

  Binder& str(const char* key, std::string& out);
  Binder& i64(const char* key, std::int64_t& out);
  Binder& integer(const char* key, int& out);
  Binder& f64(const char* key, double& out);
  Binder& boolean(const char* key, bool& out);
  Binder& opt_boolean(const char* key, std::optional<bool>& out);
  Binder& str_list(const char* key, std::vector<std::string>& out);

  // false when the body was refused or any key had the wrong type.
  bool ok() const { return ok_; }
  // The body as read (an empty object when refused), for nested records.
  const nlohmann::json& json() const { return j_; }

 private:
  const nlohmann::json* field(const char* key) const;
  nlohmann::json j_ = nlohmann::json::object();
  bool ok_ = true;
};

}  // namespace velmora::kb::api
