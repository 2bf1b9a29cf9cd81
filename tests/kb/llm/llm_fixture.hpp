#pragma once
// The API of the service in process, on a fresh database under a temporary
// HOME, with the master key posted; requests go through the real HTTP frame.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/db/db.hpp"
#include "support/temp_home.hpp"
#include "support/test_server.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::test {

inline constexpr const char* kTestMasterKey = "master-Key-9f8e7d6c";

struct Answer {
  long status = 0;
  std::string body;
  nlohmann::json json;
  int code() const { return json.is_object() ? json.value("code", -1) : -1; }
  std::string msg() const { return json.is_object() ? json.value("msg", "") : ""; }
  const nlohmann::json& data() const { return json["data"]; }
};

class ApiServer {
 public:
  explicit ApiServer(bool post_master_key = true) {
    std::filesystem::create_directories(home_.data_dir());
    auto pool = kb::db::Open(home_.data_dir() + "/kb.db");
    if (!pool) throw std::runtime_error("open db: " + pool.error().text());
    pool_ = *pool;
    api_ = std::make_unique<kb::api::Api>(server_, pool_, token_, ctx_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    velmora::test::end_idle_connections_soon(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The master key lives once per process: one server per test process
    // (as ctest runs them).
    if (post_master_key) {
      auto a = call("POST", "/api/v1/config/master-key", nlohmann::json{{"key", kTestMasterKey}}.dump());
      if (a.code() != 200) throw std::runtime_error("post master key: " + a.body);
    }
  }
  ~ApiServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    ctx_.cancel();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "") const {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    req.timeout = std::chrono::seconds(120);
    req.headers.emplace_back("Authorization", token_);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = http_request(req);
    if (!res) return Answer{-1, res.error().message, nullptr};
    return Answer{res->status, res->body, nlohmann::json::parse(res->body, nullptr, false)};
  }
  Answer post(const std::string& path, const nlohmann::json& body) const { return call("POST", path, body.dump()); }

  const std::shared_ptr<kb::db::Pool>& pool() const { return pool_; }
  const TempHome& home() const { return home_; }

 private:
  TempHome home_;
  std::string token_ = "test-token-0123456789";
  CancellationToken ctx_;
  std::shared_ptr<kb::db::Pool> pool_;
  httplib::Server server_;
  std::unique_ptr<kb::api::Api> api_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace velmora::test
