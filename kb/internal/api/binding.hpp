#pragma once
// Reading a JSON request body into a request record: unknown keys are
// ignored, a null or missing key leaves the field as it is, and a value of
// the wrong type, an empty body or text that is not a JSON object fails.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::kb::api {

class Binder {
 public:
  explicit Binder(const std::string& body);

  Binder& str(const char* key, std::string& out);
  Binder& i64(const char* key, std::int64_t& out);
  Binder& integer(const char* key, int& out);
  Binder& f64(const char* key, double& out);
  Binder& boolean(const char* key, bool& out);
  Binder& opt_boolean(const char* key, std::optional<bool>& out);
  Binder& str_list(const char* key, std::vector<std::string>& out);

  bool ok() const { return ok_; }
  bool has(const char* key) const;
  const nlohmann::json& json() const { return j_; }

 private:
  const nlohmann::json* field(const char* key);
  nlohmann::json j_;
  bool ok_ = true;
};

}  // namespace velmora::kb::api
