/*
 * Launches the service as a child process and turns the first line it prints into a JSON report,
 * which supplies the port and token for later requests. When seeding is asked for, kb.json is
 * written before the launch. call() builds its address and Authorization header from that report,
 * so requests make sense only once ready() holds. The destructor goes through stop(), which may
 * also be called earlier by a test.
 */
#include "support/kb_service.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "support/ports.hpp"
#include "support/temp_home.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/random.hpp"

namespace velmora::test {

int SeedRuntimeFile(const std::string& data_dir) {
  int port = free_loopback_port();
  nlohmann::json j{{"port", port}, {"auth", base64_encode(random_bytes(64))}};
  // write_text creates data_dir when it is missing, so the permissions can be narrowed to the
  // owner only after it.
  write_text(data_dir + "/kb.json", j.dump());
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  return port;
}

KbService::KbService(bool seed, const std::string& program) {
  // HOME must be set, since a std::string cannot be built from a null pointer.
  if (seed) SeedRuntimeFile(std::string(std::getenv("HOME")) + "/.Velmora");
  child_ = std::make_unique<Child>(program.empty() ? bin_path("velmora_kb") : program);
  if (auto line = child_->read_line(std::chrono::seconds(30))) {
    report_line_ = *line;
    // Parsing without exceptions gives a discarded value on bad input; it is wrapped under
    // "unparsed", so ready() is false while the text stays available for a failure message.
    report_ = nlohmann::json::parse(*line, nullptr, false);
    if (report_.is_discarded()) report_ = nlohmann::json{{"unparsed", *line}};
  }
}

KbService::~KbService() { stop(); }

std::string KbService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

ApiAnswer KbService::call(const std::string& method, const std::string& path, const std::string& body,
                          std::optional<std::string> token) const {
  HttpRequest req;
  req.method = method;
  req.url = url(path);
  req.body = body;
  req.timeout = std::chrono::seconds(60);
  // Only nullopt selects the service's own token; an explicit empty string stays empty and sends
  // no Authorization header.
  std::string t = token.value_or(this->token());
  if (!t.empty()) req.headers.emplace_back("Authorization", t);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto res = http_request(req);
  // Status -1 marks a request that got no HTTP answer, with the error text in place of the body.
  if (!res) return ApiAnswer{-1, res.error().message};
  return ApiAnswer{res->status, res->body};
}

std::optional<int> KbService::stop() {
  if (child_->running()) child_->signal(SIGTERM);
  return child_->wait(std::chrono::seconds(40));
}

}  // namespace velmora::test
