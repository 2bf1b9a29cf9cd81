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

// Writes ~/.Velmora/kb.json with a port the system just handed out and a fresh
// token, so that services started by parallel tests never race for the same
// port of the service's own range. Returns the port.
int SeedRuntimeFile(const std::string& data_dir);

class KbService {
 public:
  // Starts the service under the current HOME and reads its report line.
  // With `seed`, kb.json is first seeded (see SeedRuntimeFile). `program`:
  // another copy of the service than the build's.
  explicit KbService(bool seed = true, const std::string& program = "");
  ~KbService();

  Child& child() { return *child_; }
  const nlohmann::json& report() const { return report_; }
  // The report line as it came (without its line feed).
  const std::string& report_line() const { return report_line_; }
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
  std::string report_line_;
};

}  // namespace velmora::test
