#pragma once
// The real velmora_kb started under the test's HOME, with helpers to call
// its API over loopback.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::test {

struct ApiAnswer {
  long status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class KbService {
 public:
  // Starts the service and reads its report line.
  KbService();
  ~KbService();

  Child& child() { return *child_; }
  const nlohmann::json& report() const { return report_; }
  bool ready() const { return report_.contains("port"); }
  int port() const { return report_.value("port", 0); }
  std::string token() const { return report_.value("auth", ""); }
  std::string url(const std::string& path) const;

  // A request with the service's token in Authorization (or `token` when given).
  ApiAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                 std::optional<std::string> token = std::nullopt) const;
  // Stops with SIGTERM and returns the exit status.
  std::optional<int> stop();

 private:
  std::unique_ptr<Child> child_;
  nlohmann::json report_;
};

}  // namespace velmora::test
